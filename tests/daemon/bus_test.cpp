// The message bus: delays, line splitting, routing, sinks and cancellation.

#include "daemon/bus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/daemon/support/dorvel_fixture.h"

namespace dorvel {
namespace {

using Bus = testing::DorvelFixture;

// The 1500 ms delay must be split between the two fields as 1 s and 500000 µs, not left whole in
// one of them. The loop is never run here, so the timer can be inspected while it is pending, and
// the missing file proves that nothing was delivered during the send.
TEST_F(Bus, DelayIsHeldByATimerOfSecondsAndMicroseconds) {
    std::string sink = "echo>>:" + path("f");
    post("a:1", sink.c_str(), "late", 1500, "info", "cnt");
    ASSERT_EQ(busTimerCount(), 1);
    const BusTimer *timer = busFirstTimer();
    EXPECT_EQ(timer->timeout.tv_sec, 1);
    EXPECT_EQ(timer->timeout.tv_usec, 500000);
    EXPECT_EQ(timer->restarts, 0);
    EXPECT_STREQ(timer->name, "a:1");
    EXPECT_STREQ(timer->info, "info");
    EXPECT_STREQ(timer->counter, "cnt");
    EXPECT_FALSE(exists("f"));
}

// The posting order is b, a, c with delays of 20, 5 and 30 ms. Reading "abc" therefore shows that
// the delay decides the order, not the order of the calls. The loop runs for 100 ms, well past the
// longest delay.
TEST_F(Bus, DelayedMessageIsDeliveredAndFreed) {
    std::string sink = "echo>>:" + path("f");
    post("a:1", sink.c_str(), "b", 20);
    post("a:1", sink.c_str(), "a", 5);
    post("a:1", sink.c_str(), "c", 30);
    runLoop(100);
    EXPECT_EQ(readFile("f"), "abc");
    EXPECT_EQ(busTimerCount(), 0);
}

// A delay below zero still goes through the loop: the file must be absent right after the send and
// present after a short run.
TEST_F(Bus, NegativeDelayWaitsForTheNextLoopPass) {
    std::string sink = "echo>>:" + path("f");
    post("a:1", sink.c_str(), "x", -5);
    EXPECT_FALSE(exists("f"));
    runLoop(20);
    EXPECT_EQ(readFile("f"), "x");
}

// Text after the last line end is dropped, so "rest" is lost, while text without any line end is
// delivered whole. Two bare line ends still create the file, but leave it empty. The second row
// repeats the first with a delay, so both paths must split alike.
TEST_F(Bus, SplitLinesDeliverEveryEndedLine) {
    // The sink adds no line end, so the file shows which pieces arrived.
    struct Case {
        const char *data;
        int64_t delay;
        const char *written;
    };
    const Case cases[] = {
        {"first\nsecond\nrest", 0, "firstsecond"},
        {"first\nsecond\nrest", 5, "firstsecond"},
        {"whole", 0, "whole"},
        {"\n\n", 0, ""},
    };
    std::string sink = "echo>>:" + path("f");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        // The sink appends, so a file left by the previous case would spoil this one.
        std::filesystem::remove(path("f"));
        // The case text is copied into a string of its own, so that the last check can tell
        // whether splitting wrote into the sender's buffer.
        std::string data = c.data;
        post("a:1", sink.c_str(), data.c_str(), c.delay, "", nullptr, 1);
        runLoop(c.delay > 0 ? 30 : 0);
        ASSERT_TRUE(exists("f"));
        EXPECT_EQ(readFile("f"), c.written);
        EXPECT_EQ(data, c.data);  // the sender's text is left as it was
    }
}

TEST_F(Bus, EchoSinksAppendAndReplace) {
    std::string append = "echo>>:" + path("a");
    std::string replace = "echo>:" + path("r");
    post("x:1", append.c_str(), "one\n");
    post("x:1", append.c_str(), "two");
    post("x:1", replace.c_str(), "old content");
    post("x:1", replace.c_str(), "new");
    // Neither address names a file, one lacking the colon and the other the path. The messages
    // must vanish without disturbing the two files written above.
    post("x:1", "echo>", "nowhere");
    post("x:1", "echo>:", "nowhere");
    EXPECT_EQ(readFile("a"), "one\ntwo");
    EXPECT_EQ(readFile("r"), "new");
}

// The rows leave out the sender, the data and the destination in turn. The last one leaves out the
// sender again with a delay of 5, and the loop then runs for 20 ms so that a wrongly queued
// message would have time to reach the file.
TEST_F(Bus, AbsentPartsAreDropped) {
    std::string sink = "echo>>:" + path("f");
    sendMessage("t", "f", 1, nullptr, sink.c_str(), "x", "", nullptr, 0, 0);
    sendMessage("t", "f", 1, "a", sink.c_str(), nullptr, "", nullptr, 0, 0);
    sendMessage("t", "f", 1, "a", nullptr, "x", "", nullptr, 0, 0);
    sendMessage("t", "f", 1, nullptr, sink.c_str(), "x", "", nullptr, 5, 0);
    runLoop(20);
    EXPECT_FALSE(exists("f"));
}

TEST_F(Bus, SnmpSinkTakesEveryAddressBeginningSnmp) {
    post("x:1", "snmp", "a;");
    post("x:1", "snmpTrap:17", "b;");
    post("x:1", "SNMP", "c;");  // not the sink: a script address
    EXPECT_EQ(readFile("snmppipe"), "a;b;");
}

// The link stands where the sink expects its own file. If the sink followed it, "a;" would end up
// in the victim.
TEST_F(Bus, SnmpSinkRefusesLinksAndOtherFileTypes) {
    writeFile("victim", "untouched");
    ASSERT_EQ(symlink(path("victim").c_str(), snmpPipe_.c_str()), 0);
    post("x:1", "snmp", "a;");
    EXPECT_EQ(readFile("victim"), "untouched");

    // Removing the path takes away the link and not its target, which frees the name for the
    // directory.
    std::filesystem::remove(snmpPipe_);
    ASSERT_EQ(mkdir(snmpPipe_.c_str(), 0700), 0);
    post("x:1", "snmp", "a;");  // a directory: nothing written, no crash
    EXPECT_TRUE(std::filesystem::is_directory(snmpPipe_));
}

// Letter case matters for the transport words: "UDP4" stays away from the scripts while "udp4"
// reaches them. "Launch" is caught in both spellings, and "ipsec:1" shows that "ip" matches as a
// plain prefix, without a colon after it.
TEST_F(Bus, RoutesByAddressPrefix) {
    struct Case {
        const char *to;
        bool reachesScripts;
    };
    const Case cases[] = {
        {"Launch:0", false},        {"LAUNCH:123", false},      {"UDP4 127.0.0.1 5060", false},
        {"TCP6 ::1 5060", false},   {"SSL4 127.0.0.1 5061", false}, {"ip:udp4:1.2.3.4:5", false},
        {"ipsec:1", false},         {"udp4 127.0.0.1 5060", true},  {"Udp:1", true},
        {"Call:1", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.to);
        std::string log = captureLog([&] { post("x:1", c.to, "hello"); });
        // The IP transport may answer the sender with "refused": only the script handling
        // of the destination itself counts.
        std::string to = c.to;
        std::string type = to.substr(0, to.find(':'));
        EXPECT_EQ(log.find("try to find reusable instance '" + type + "'") != std::string::npos ||
                      log.find("script type '" + type + "' of '" + to + "' refused") !=
                          std::string::npos,
                  c.reachesScripts);
    }
}

// Only message 1 matches both the sender "timer" and the exact address. Message 2 has another
// address, 3 another sender, and 4 merely begins with "A:1". A null address then matches every
// destination, which removes 2 and 4 but still spares the other sender.
TEST_F(Bus, StopAndFreeTimerTakesOnlyMessagesFromTimerToThatAddress) {
    post("timer", "A:1", "1", 10000);
    post("timer", "B:1", "2", 10000);
    post("other", "A:1", "3", 10000);
    post("timer", "A:10", "4", 10000);
    stopAndFreeTimer("A:1");
    ASSERT_EQ(busTimerCount(), 3);
    std::string left;
    for (const BusTimer *t = busFirstTimer(); t != nullptr; t = t->next) left += t->data;
    EXPECT_EQ(left, "234");
    stopAndFreeTimer(nullptr);
    ASSERT_EQ(busTimerCount(), 1);
    EXPECT_STREQ(busFirstTimer()->name, "other");
}

// With 2 restarts the timer expires once and then twice more, hence three log lines, after which
// it must be gone from the list.
TEST_F(Bus, BareTimerExpiresRestartsPlusOneTimes) {
    debugLevel = 4;
    std::string log = captureLog([] {
        ASSERT_NE(addTimer("bare", 0, 2000, 2), nullptr);
        EXPECT_EQ(busTimerCount(), 1);
        runLoop(100);
    });
    EXPECT_EQ(busTimerCount(), 0);
    size_t expiries = 0;
    for (size_t at = log.find("timer=bare"); at != std::string::npos;
         at = log.find("timer=bare", at + 1))
        ++expiries;
    EXPECT_EQ(expiries, 3u);
}

}  // namespace
}  // namespace dorvel
