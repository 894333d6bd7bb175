/*
 * Makes log calls under a fixed clock and compares what reaches stderr and what the syslog client
 * passes to a callback with exact expected text. The fixture installs the clock and the collecting
 * callback before each of its tests and resets the global settings afterwards. Level names and
 * context defaults are checked without it. Further tests replace the log function, redirect the
 * compatibility log, and let four threads log at once to see that lines stay whole in both
 * outputs.
 */
#include "runtime/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/syslog.h"
#include "tests/support/compat_log_sink.h"
#include "tests/support/stderr_capture.h"

namespace tarvik {
namespace {

// 2024-03-05T07:08:09.123456Z
timeval fixedClock() { return timeval{1709622489, 123456}; }


// Guards the list while callbacks append to it. The tests read the list without the lock, after
// their log calls have returned or their threads are joined.
std::mutex sentMutex;
std::vector<std::string> sent;

// Copies by length, so the NUL that ends a message is kept as part of the string.
void collect(const char *data, size_t length) {
    std::lock_guard<std::mutex> lock(sentMutex);
    sent.emplace_back(data, length);
}

class LogTest : public ::testing::Test {
protected:
    // The list is a global and still holds the previous test's messages, so it is emptied first.
    void SetUp() override {
        sent.clear();
        logSetClock(fixedClock);
        syslogInitWithCallback(collect);
    }
    // These settings are global, and one left behind would leak into the next test.
    // ConsoleLevelFiltersOnlyTheConsole, for one, expects to find the level at DEBUG.
    void TearDown() override {
        syslogDestroy();
        logSetClock(nullptr);
        logSetLevel(LOGLEVEL_DEBUG);
        logSetImplementation(nullptr);
        logLibCompatInit(nullptr, nullptr, 0);
    }
};

TEST(LogLevels, NamesAndSeverities) {
    struct Case {
        int level;
        const char *name;
        int severity;
    };
    // Levels 0 to 7 equal their syslog severity, EVENT (8) is sent as a notice (5), and anything
    // outside 0 to 8 is UNKNOWN with severity 0.
    const Case cases[] = {
        {-1, "UNKNOWN", 0},  {0, "EMERGENCY", 0}, {1, "ALERT", 1},   {2, "CRITICAL", 2},
        {3, "ERROR", 3},     {4, "WARNING", 4},   {5, "NOTICE", 5},  {6, "INFO", 6},
        {7, "DEBUG", 7},     {8, "EVENT", 5},     {9, "UNKNOWN", 0}, {-2, "UNKNOWN", 0},
        {1000, "UNKNOWN", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_STREQ(logLevelToString(c.level), c.name);
        EXPECT_EQ(logLevelToSyslogSeverity(c.level), c.severity);
    }
}

TEST(LogContextInit, DefaultsAndCutTexts) {
    std::string app60(60, 'a');
    std::string proc200(200, 'p');
    std::string host300(300, 'h');
    LogContext *c = logContextInit(app60.c_str(), proc200.c_str(), host300.c_str());
    ASSERT_NE(c, nullptr);
    // Texts that are too long are cut, not refused: 60 characters leave 47, 200 leave 127 and 300
    // leave 254.
    EXPECT_EQ(std::string(c->appName), app60.substr(0, 47));
    EXPECT_EQ(std::string(c->procId), proc200.substr(0, 127));
    EXPECT_EQ(std::string(c->hostName), host300.substr(0, 254));
    EXPECT_EQ(c->facility, 16);
    EXPECT_EQ(c->rfc3164, 0);
    EXPECT_EQ(c->bare, 0);
    EXPECT_EQ(c->maxMessageSize, 1500);
    EXPECT_EQ(c->flags, 3);
    logContextFree(c);

    c = logContextInit(nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    // Null names become empty strings, so the fields can be read without a null test.
    EXPECT_STREQ(c->appName, "");
    EXPECT_STREQ(c->procId, "");
    EXPECT_STREQ(c->hostName, "");
    logContextFree(c);
    logContextFree(nullptr);
}

TEST_F(LogTest, ConsoleLineAndSyslogMessage) {
    std::string id40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    struct Case {
        const char *name;
        int level;
        const char *msgId;
        const char *console;   // what the console shows
        const char *datagram;  // what syslog receives (without the NUL)
    };
    // The number in angle brackets is facility * 8 + severity: with facility 16, DEBUG gives 16 *
    // 8 + 7 = 135 and EVENT gives 16 * 8 + 5 = 133. Times are cut to milliseconds, so .123456
    // shows as .123. The console right-aligns the id in 20 columns, and a longer one widens the
    // line. The 40-character id loses its first 8 characters in both outputs.
    const Case cases[] = {
        {"debug", LOGLEVEL_DEBUG, "CHA-ch1",
         "07:08:09.123Z     DEBUG    NoDevice              CHA-ch1: value 42\n",
         "<135>1 2024-03-05T07:08:09.123Z gw1 Tarvik P1 CHA-ch1 - value 42\n"},
        {"no message id", LOGLEVEL_ERROR, nullptr,
         "07:08:09.123Z     ERROR    NoDevice                    -: value 42\n",
         "<131>1 2024-03-05T07:08:09.123Z gw1 Tarvik P1 - - value 42\n"},
        {"event is a notice", LOGLEVEL_EVENT, "E",
         "07:08:09.123Z     EVENT    NoDevice                    E: value 42\n",
         "<133>1 2024-03-05T07:08:09.123Z gw1 Tarvik P1 E - value 42\n"},
        {"long id keeps its end", LOGLEVEL_INFO, id40.c_str(),
         "07:08:09.123Z      INFO    NoDevice 89abcdefghijklmnopqrstuvwxyzABCD: value 42\n",
         "<134>1 2024-03-05T07:08:09.123Z gw1 Tarvik P1 89abcdefghijklmnopqrstuvwxyzABCD - "
         "value 42\n"},
        {"unknown level", 9, "X",
         "07:08:09.123Z   UNKNOWN    NoDevice                    X: value 42\n",
         "<128>1 2024-03-05T07:08:09.123Z gw1 Tarvik P1 X - value 42\n"},
    };
    LogContext *ctx = logContextInit("Tarvik", "P1", "gw1");
    ASSERT_NE(ctx, nullptr);
    // The console shows levels up to the one set, so 9 lets even the unknown level in the last row
    // through.
    logSetLevel(9);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        StderrCapture capture;
        _logMsg(ctx, c.level, c.msgId, "value %d", 42);
        EXPECT_EQ(capture.text(), c.console);
        ASSERT_EQ(sent.size(), 1u);
        // The NUL is appended separately because a string built from a char pointer stops before
        // it.
        EXPECT_EQ(sent[0], std::string(c.datagram) + '\0');
    }
    logContextFree(ctx);
}

TEST_F(LogTest, ConsoleLevelFiltersOnlyTheConsole) {
    // The call returns the level that was in force before.
    EXPECT_EQ(logSetLevel(LOGLEVEL_ERROR), LOGLEVEL_DEBUG);
    struct Case {
        int level;
        bool console;
        bool syslog;
    };
    // WARNING is 4 and lies above the ERROR limit of 3, so it is kept off the console but still
    // sent. NONE goes to neither output.
    const Case cases[] = {
        {LOGLEVEL_WARNING, false, true},
        {LOGLEVEL_ERROR, true, true},
        {LOGLEVEL_NONE, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        sent.clear();
        StderrCapture capture;
        _logMsg(nullptr, c.level, "id", "line");
        EXPECT_EQ(!capture.text().empty(), c.console);
        EXPECT_EQ(sent.size(), c.syslog ? 1u : 0u);
    }
    // Without a context the syslog client's defaults stand in.
    sent.clear();
    _logMsg(nullptr, LOGLEVEL_WARNING, "id", "line");
    ASSERT_EQ(sent.size(), 1u);
    // 132 is 16 * 8 + 4, so facility 16 holds without a context too, and the three missing names
    // are each written as a dash.
    EXPECT_EQ(sent[0], std::string("<132>1 2024-03-05T07:08:09.123Z - - - id - line\n") + '\0');
}

TEST_F(LogTest, MessageIdFromUid) {
    StderrCapture capture;
    // The id is "uid:" and 16 hex digits padded with zeros, 20 characters in all, which just fills
    // the console column.
    logMsgUID(nullptr, LOGLEVEL_INFO, 0xDEADBEEFull, "u");
    EXPECT_EQ(capture.text(),
              "07:08:09.123Z      INFO    NoDevice uid:00000000deadbeef: u\n");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(" uid:00000000deadbeef - u\n"), std::string::npos);
}

// Holds copies of the texts, because the arguments are only sure to be valid during the call.
struct ImplCall {
    LogContext *context;
    int level;
    std::string msgId;
    std::string text;
};
std::vector<ImplCall> implCalls;

// The va_list can't be used after the call returns, so the text is formatted here, cut to 63
// characters if longer. The id must not be null, since a std::string is built from it.
void recordingImpl(LogContext *context, int level, const char *msgId, const char *format,
                   va_list args) {
    char text[64];
    vsnprintf(text, sizeof(text), format, args);
    implCalls.push_back({context, level, msgId, text});
}

TEST_F(LogTest, InstalledImplementationReplacesTheBuiltIn) {
    implCalls.clear();
    EXPECT_EQ(logSetImplementation(recordingImpl), nullptr);
    LogContext *ctx = logContextInit("a", "b", "c");
    StderrCapture capture;
    // The built-in function drops LOGLEVEL_NONE, yet an installed one still receives it, so the
    // level is not filtered before the hand-over.
    _logMsg(ctx, LOGLEVEL_NONE, "m", "x=%s", "y");
    EXPECT_EQ(capture.text(), "");
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(implCalls.size(), 1u);
    EXPECT_EQ(implCalls[0].context, ctx);
    EXPECT_EQ(implCalls[0].level, LOGLEVEL_NONE);
    EXPECT_EQ(implCalls[0].msgId, "m");
    EXPECT_EQ(implCalls[0].text, "x=y");
    EXPECT_EQ(logSetImplementation(nullptr), recordingImpl);
    logContextFree(ctx);
}

TEST_F(LogTest, CompatibilityLog) {
    {
        // The inner scope ends this capture before the second one below begins.
        StderrCapture capture;
        EXPECT_EQ(logLibCompatFmt(nullptr), 0);
        // The result is the number of characters written: "(f) failed 7" has 12 and the newline
        // makes 13.
        EXPECT_EQ(logLibCompatFmt("(%s) failed %d\n", "f", 7), 13);
        EXPECT_EQ(logLibCompatStr("abcdef", 3), 3);
        EXPECT_EQ(capture.text(), "(f) failed 7\nabc");
    }
    CompatLogSink sink;
    // Once a callback is set, the text goes to the sink and stderr stays empty, while the return
    // value is still the length.
    logLibCompatInit(compatLogCollect, &sink, 2);
    EXPECT_EQ(libCompatLogContext.level, 2);
    StderrCapture capture;
    EXPECT_EQ(logLibCompatFmt("%d-%s", 5, "x"), 3);
    EXPECT_EQ(logLibCompatFmt(nullptr), 0);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(sink.text, "5-x");
}

constexpr const char *kPadding = "padding padding padding padding padding padding";
std::atomic<int> inCallback{0};
std::atomic<int> overlaps{0};

void collectChecked(const char *data, size_t length) {
    // fetch_add returns the old value, so anything but 0 means another thread is inside the
    // callback. The mutex in collect() would only make that thread wait and hide the overlap, so
    // the count surrounds it.
    if (inCallback.fetch_add(1) != 0) overlaps++;
    collect(data, length);
    inCallback.fetch_sub(1);
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    // Takes the place of the fixture's callback, so that each delivery passes the overlap check.
    syslogInitWithCallback(collectChecked);
    LogContext *ctx = logContextInit("Tarvik", "P1", "gw1");
    StderrCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // The thread number is captured by value because the loop goes on changing its variable;
        // the context is shared by all threads.
        threads.emplace_back([t, ctx] {
            for (int i = 0; i < kLines; i++)
                _logMsg(ctx, LOGLEVEL_INFO, "T", "thread %d line %d %s", t, i, kPadding);
        });
    }
    // Joining comes before either output is read, so all lines are complete and the list no longer
    // changes.
    for (auto &th : threads) th.join();
    std::string out = capture.text();
    logContextFree(ctx);

    // Each line must be exactly the one its thread wrote, so a torn or mixed line shows.
    auto lineOf = [](const std::string &text, const char *prefix, std::string *key) {
        int t = -1, i = -1;
        // The offset is capped at the text's length, so a line shorter than the prefix is parsed
        // from its terminator and fails instead of being read past its end.
        if (sscanf(text.c_str() + std::min(text.size(), strlen(prefix)), "thread %d line %d",
                   &t, &i) != 2)
            return false;
        char want[256];
        // The line is rebuilt from the two numbers just read and compared in full, so a wrong byte
        // in the prefix or padding fails as well.
        snprintf(want, sizeof(want), "%sthread %d line %d %s", prefix, t, i, kPadding);
        *key = std::to_string(t) + "/" + std::to_string(i);
        return text == want;
    };
    std::set<std::string> seen;
    std::istringstream lines(out);
    std::string line, key;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(lineOf(line, "07:08:09.123Z      INFO    NoDevice                    T: ", &key))
            << line;
        seen.insert(key);
    }
    // The keys look like "2/17" and repeats collapse in the set, so reaching 4 * 300 = 1200 proves
    // that no line was lost.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));

    EXPECT_EQ(overlaps.load(), 0);
    std::set<std::string> sentSeen;
    for (const std::string &d : sent) {
        // Checked first because the subtraction in the next line would wrap around for a shorter
        // message.
        ASSERT_GE(d.size(), 2u);
        ASSERT_EQ(d.substr(d.size() - 2), std::string("\n") + '\0');
        std::string text = d.substr(0, d.size() - 2);
        ASSERT_TRUE(lineOf(text, "<134>1 2024-03-05T07:08:09.123Z gw1 Tarvik P1 T - ", &key))
            << text;
        sentSeen.insert(key);
    }
    EXPECT_EQ(sentSeen, seen);
}

}  // namespace
}  // namespace tarvik
