// Options parsing helpers and the log writer.

#include "daemon/dorvel.h"

#include <gtest/gtest.h>

#include <climits>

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

}  // namespace
}  // namespace dorvel
