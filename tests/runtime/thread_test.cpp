/*
 * Checks recursive locking, timed waits, the exit handshake and thread list, and the
 * type-of-service value put on a socket. Each thread body receives its own TcThread and ends
 * through tcExit; the test collects that code with tcJoin, and the final tcDestroy must come after
 * it because the handle is still read in between.
 */
#include "runtime/qos.h"
#include "runtime/thread.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tarvik {
namespace {

TEST(Thread, RecursiveMutex) {
    TcMutex m;
    tcInitMutex(&m);
    tcLockMutex(&m);
    tcLockMutex(&m);
    int other = 0;
    // Probes from a second thread, since the owner could simply lock again. Joining at once lets
    // the test read the plain int without a race.
    std::thread([&] { other = tcTryLockMutex(&m); }).join();
    EXPECT_EQ(other, -1);
    tcUnlockMutex(&m);
    std::thread([&] { other = tcTryLockMutex(&m); }).join();
    EXPECT_EQ(other, -1);  // still held once
    tcUnlockMutex(&m);
    std::thread([&] {
        other = tcTryLockMutex(&m);
        // The probing thread must release what it took, or the mutex would still be held when it
        // is destroyed.
        if (other == 0) tcUnlockMutex(&m);
    }).join();
    EXPECT_EQ(other, 0);
    tcDestroyMutex(&m);
}

void *timedWaiter(TcThread *t) {
    int *arg = static_cast<int *>(t->arg);
    // arg[0] holds the wait in ms; write the result back into the private copy.
    arg[1] = tcWait(t, arg[0]);
    tcExit(t, 7);
    return nullptr;
}

TEST(Thread, TimedWaitTimesOut) {
    // The -1 differs from ETIMEDOUT, so the later check passes only if the thread stored its wait
    // result.
    int arg[2] = {300, -1};
    TcThread *t = tcCreate(timedWaiter, arg, sizeof arg, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(t->arg, static_cast<void *>(arg));  // a private copy
    EXPECT_EQ(tcJoin(t), 7);
    EXPECT_EQ(static_cast<int *>(t->arg)[1], ETIMEDOUT);
    EXPECT_EQ(tcCheckExitDone(t), 1);
    tcWake(t);  // after the exit: nothing happens
    tcDestroy(t);
}

void *exitOnRequest(TcThread *t) {
    // Filled in by the exit request: tcRequestExit(t, 5) ends the loop with 5, which tcJoin then
    // returns.
    int value = 0;
    while (tcCheckExitReq(t, &value) == 0) tcWait(t, 50);
    tcExit(t, value);
    return nullptr;
}

TEST(Thread, ExitRequestAndList) {
    TcThread *t = tcCreate(exitOnRequest, nullptr, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tcCheckExitDone(t), 0);
    // The test keeps using t below, so it relies on this call leaving the thread intact.
    tcDestroy(t);  // refused: the thread has not ended itself
    TcThread *list = nullptr;
    tcAdd(&list, t);
    EXPECT_EQ(tcGet1st(&list), t);
    tcRequestExit(t, 5);
    EXPECT_EQ(tcJoin(t), 5);
    int v = 0;
    EXPECT_EQ(tcCheckExitReq(t, &v), 1);
    EXPECT_EQ(v, 5);
    tcRemove(&list, t);
    EXPECT_EQ(tcGet1st(&list), nullptr);
    tcDestroy(t);
    EXPECT_EQ(tcCheckExitReq(nullptr, &v), -1);
    EXPECT_EQ(tcCheckExitDone(nullptr), -1);
    EXPECT_GT(tcInfoStackSize(), 0u);
}

TEST(Qos, TosReadBack) {
    struct Case {
        int type;
        int tos;
    };
    for (Case c : {Case{2, 0xB8}, Case{4, 0}, Case{0, 0}}) {
        SCOPED_TRACE(c.type);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        // Starts from a nonzero value so that reading 0 for types 4 and 0 shows the call reset it.
        int before = 0x20;
        setsockopt(fd, IPPROTO_IP, IP_TOS, &before, sizeof before);
        EXPECT_EQ(qosAddSocket(fd, nullptr, c.type), 1);
        int got = -1;
        socklen_t len = sizeof got;
        ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_TOS, &got, &len), 0);
        EXPECT_EQ(got, c.tos);
        close(fd);
    }
    // A closed descriptor forces the failure result, 0, for a type that succeeded above.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    close(fd);
    EXPECT_EQ(qosAddSocket(fd, nullptr, 2), 0);
}

}  // namespace
}  // namespace tarvik
