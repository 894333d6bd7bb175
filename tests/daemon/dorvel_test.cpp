// Options parsing helpers and the log writer.

#include "daemon/dorvel.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/daemon/support/dorvel_fixture.h"

namespace dorvel {
namespace {

TEST(MyAtoi, Cases) {
    struct Case {
        const char *text;
        int def;
        int expected;
    };
    const Case cases[] = {
        {"12", 0, 12},          {"  -7x", 0, -7},       {"+3", 0, 3},
        {"0", 2, 0},            {"-1", 2, -1},          {"abc", 2, 2},
        {"", 2, 2},             {nullptr, 2, 2},        {"- 3", 2, 2},
        {"99999999999", 0, INT_MAX},                    {"-99999999999", 0, INT_MIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        EXPECT_EQ(myAtoi(c.text, c.def), c.expected);
    }
}

using LogWriter = testing::DorvelFixture;

TEST_F(LogWriter, JoinsPartialLinesAndCutsAtEveryLineFeed) {
    std::string log = captureLog([] {
        EXPECT_EQ(debug(0, "abc"), 3);
        EXPECT_EQ(debug(0, "%s\n", "def"), 4);
        debug(0, "one\ntwo\nrest");
        debug(0, "%d\n", 42);
    });
    EXPECT_EQ(log, "abcdef\none\ntwo\nrest42\n");
}

TEST_F(LogWriter, PartialLineIsWrittenOnlyWhenEnded) {
    std::string log = captureLog([] { debug(0, "no line feed yet"); });
    EXPECT_EQ(log, "");
    log = captureLog([] { debug(0, "\n"); });
    EXPECT_EQ(log, "no line feed yet\n");
}

TEST_F(LogWriter, LevelsFilterAgainstTheThreshold) {
    struct Case {
        int threshold;
        int level;
        bool written;
    };
    const Case cases[] = {{2, 2, true}, {2, 3, false}, {0, 0, true}, {0, 1, false}, {-1, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.threshold * 10 + c.level);
        debugLevel = c.threshold;
        int n = 0;
        std::string log = captureLog([&] { n = debug(c.level, "line\n"); });
        EXPECT_EQ(log, c.written ? "line\n" : "");
        EXPECT_EQ(n, c.written ? 5 : 0);
    }
    dnsDebugLevel = 1;
    std::string log = captureLog([] { dnsDebug(2, "dns\n"); dnsDebug(1, "dns1\n"); });
    EXPECT_EQ(log, "dns1\n");
}

TEST_F(LogWriter, FreeingDropsThePendingLine) {
    std::string log = captureLog([] {
        debug(0, "pending");
        debug(DORVEL_DEBUG_FREE, "\n");
        debug(0, "fresh\n");
    });
    EXPECT_EQ(log, "fresh\n");
}

TEST_F(LogWriter, LongLinesGrowTheBuffer) {
    std::string longText(10000, 'x');
    std::string log = captureLog([&] {
        debug(0, "%s", longText.c_str());
        debug(0, "%s\n", longText.c_str());
    });
    EXPECT_EQ(log, longText + longText + "\n");
}


// A unix socket bound at path (type SOCK_DGRAM or SOCK_STREAM, listening), or -1.
int boundSocket(const std::string &path, int type) {
    int fd = socket(AF_UNIX, type, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && listen(fd, 1) != 0)) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// The log writer falls back to standard error exactly when this says no.
TEST(SyslogSocket, ReachableOnlyWhenSomethingListens) {
    char folder[] = "/tmp/dorvel-syslog-ut-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    int dgram = boundSocket(dir + "/dgram", SOCK_DGRAM);
    int stream = boundSocket(dir + "/stream", SOCK_STREAM);
    int gone = boundSocket(dir + "/gone", SOCK_DGRAM);
    ASSERT_GE(dgram, 0);
    ASSERT_GE(stream, 0);
    ASSERT_GE(gone, 0);
    close(gone);  // its file stays, nobody reads it
    FILE *f = fopen((dir + "/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);

    struct Case {
        const char *name;
        bool reachable;
    };
    const Case cases[] = {
        {"dgram", true}, {"stream", true}, {"gone", false}, {"file", false}, {"missing", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(syslogSocketReachable((dir + "/" + c.name).c_str()), c.reachable);
    }
    EXPECT_FALSE(syslogSocketReachable(("/" + std::string(200, 'x')).c_str()));  // longer than sun_path
    close(dgram);
    close(stream);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dorvel
