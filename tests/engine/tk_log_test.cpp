/*
 * Checks which log calls pass the engine's filter, how the lines are labelled, and that lines
 * written by several threads stay whole. The TkLog tests give a channel its levels, names and
 * channel name, log through it and compare what has gathered in sinkLines. A handle copied from
 * the channel must give the same lines after the channel has been changed. The last test does not
 * use sinkLines: it captures stderr while threads write through three different calls, then parses
 * the text back.
 */
#include "engine/log_sink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/dispatch.h"
#include "runtime/log.h"
#include "tests/engine/support/log_sink.h"
#include "tests/support/stderr_capture.h"

namespace tarvik {
namespace {

class TkLog : public LogSinkTest {};

TEST_F(TkLog, FilterPerNameAndLevel) {
    const int levels[TK_LOG_NAMES] = {0, 1, 0, 0, 1, 0};
    tkSetLogLevels(&ch, levels);
    // The layer's level is 1, so levels 0 and 1 pass while 2 and 3 are dropped.
    for (int level = 0; level <= 3; level++) tkLog(&ch, TK_LOG_LAYER, level, "layer %d", level);
    tkLog(&ch, 6, 0, "never");
    tkLog(&ch, -1, 0, "never");
    tkLog(&ch, TK_LOG_LAYER, -1, "negative levels compare unsigned");
    tkLogInternal(&ch, 0, "framework");
    tkLog(nullptr, TK_LOG_LAYER, 3, "no channel, no filter");
    tkLogInternal(nullptr, 2, "framework without channel");
    ASSERT_EQ(sinkLines.size(), 5u);
    EXPECT_EQ(sinkLines[0].text, "layer 0");
    EXPECT_EQ(sinkLines[0].id, "FAX-chan");
    EXPECT_EQ(sinkLines[1].text, "layer 1");
    EXPECT_EQ(sinkLines[2].id, "CHA-chan");
    // Without a channel a TK_LOG_LAYER line is labelled DRV instead of FAX, and its level 3
    // passes; the internal call keeps CHA with and without a channel.
    EXPECT_EQ(sinkLines[3].id, "DRV-none");
    EXPECT_EQ(sinkLines[4].id, "CHA-none");
    // tkLogWants answers as the filter decided, line for line.
    EXPECT_TRUE(tkLogWants(&ch, TK_LOG_LAYER, 1));
    EXPECT_FALSE(tkLogWants(&ch, TK_LOG_LAYER, 2));
    EXPECT_FALSE(tkLogWants(&ch, TK_LOG_LAYER, -1));
    EXPECT_FALSE(tkLogWants(&ch, 6, 0));
    EXPECT_TRUE(tkLogWants(nullptr, TK_LOG_LAYER, 3));
}

TEST_F(TkLog, NamesAndIds) {
    EXPECT_EQ(tkSetLogNames(&ch, 6, "x"), -2);
    EXPECT_EQ(tkSetLogNames(&ch, 0, nullptr), -1);
    EXPECT_EQ(tkSetLogNames(&ch, 0, "a-name-that-is-longer-than-thirty-one"), 0);
    // The name is cut to its first 31 characters, and the call still returns 0.
    EXPECT_STREQ(ch.logNames[0], "a-name-that-is-longer-than-thir");
    std::string longName(128, 'c');
    strcpy(ch.settings.channelName, longName.c_str());
    char id[128];
    tkGetLogId(&ch, id, sizeof id, "FAX");
    // "FAX-" and 128 letters would need 132 characters; a 128-byte buffer holds 127 and the
    // terminator.
    EXPECT_EQ(strlen(id), 127u);
    EXPECT_EQ(std::string(id, 4), "FAX-");
    tkSetLogLevels(&ch, nullptr);
    // The one line comes from the null levels; the two refused names above logged nothing.
    ASSERT_EQ(sinkLines.size(), 1u);
    EXPECT_EQ(sinkLines[0].text, "(tkSetLogLevels) passed NULL pointer");
}

// tkLogHandleV takes a va_list, so this wrapper lets the test pass a handle the same format and
// arguments as tkLog.
void logThroughHandle(const TkLogHandle *h, int nameIndex, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    tkLogHandleV(h, nameIndex, level, fmt, ap);
    va_end(ap);
}

// A handle logs as tkLog did on the channel when it was copied, whatever becomes of the channel.
TEST_F(TkLog, HandleLogsAsTheChannelDidAtTheCopy) {
    const int levels[TK_LOG_NAMES] = {0, 1, 0, 2, 1, 0};
    tkSetLogLevels(&ch, levels);
    strcpy(ch.settings.channelName, std::string(128, 'c').c_str());
    auto writeAll = [](const std::function<void(int, int)> &log) {
        sinkLines.clear();
        // Indexes run from one below the first name to one past the last, so the comparison also
        // covers calls with an invalid name.
        for (int nameIndex = -1; nameIndex <= TK_LOG_NAMES; nameIndex++)
            for (int level = -1; level <= 3; level++) log(nameIndex, level);
        // The lines are returned by value, so the first result survives the clear() of the next
        // run.
        return sinkLines;
    };
    for (TkChannel *channel : {&ch, static_cast<TkChannel *>(nullptr)}) {
        SCOPED_TRACE(channel != nullptr ? "channel" : "no channel");
        std::vector<SinkLine> direct = writeAll([&](int n, int l) { tkLog(channel, n, l, "line %d/%d", n, l); });
        TkLogHandle h;
        tkLogHandleCopy(&h, channel);
        const int quiet[TK_LOG_NAMES] = {};
        // The whole channel is saved here and put back before the first ASSERT, so the next round
        // starts from the same levels and names.
        TkChannel before = ch;
        // With every level at 0, a handle that still read the channel would lose the level 1 lines
        // of TK_LOG_LAYER.
        tkSetLogLevels(&ch, quiet);
        tkSetLogNames(&ch, TK_LOG_LAYER, "XXX");
        strcpy(ch.settings.channelName, "renamed");
        std::vector<SinkLine> copied = writeAll([&](int n, int l) { logThroughHandle(&h, n, l, "line %d/%d", n, l); });
        ch = before;
        ASSERT_EQ(copied.size(), direct.size());
        for (size_t i = 0; i < direct.size(); i++) {
            EXPECT_EQ(copied[i].level, direct[i].level);
            EXPECT_EQ(copied[i].id, direct[i].id);
            EXPECT_EQ(copied[i].text, direct[i].text);
        }
    }
    // sinkLines still holds the lines of the last run, which used the handle copied from no
    // channel.
    EXPECT_EQ(sinkLines.front().id, "DRV-none");
}

// The engine's console lines, the RTP stack's debug lines and the runtime's compatibility log
// all leave through one writer: written from several threads at once, every line arrives whole.
TEST(ConsoleConcurrent, EveryPathWritesWholeLines) {
    constexpr int kThreads = 6;
    constexpr int kLines = 200;
    static const char kPad[] = "padding padding padding padding padding padding padding";
    logLibCompatInit(nullptr, nullptr, 0);
    StderrCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++) {
                // Thread and line number together pick the path, so each thread goes through all
                // three in turn, and threads at the same line number are spread over them.
                switch ((t + i) % 3) {
                case 0: clientIoDebug("thread %d line %d %s", t, i, kPad); break;
                case 1: logLibCompatFmt("thread %d line %d %s\n", t, i, kPad); break;
                default: {
                    char text[128];
                    int n = snprintf(text, sizeof text, "thread %d line %d %s\n", t, i, kPad);
                    dbgHandler(0, text, static_cast<size_t>(n), stderr);
                }
                }
            }
        });
    }
    for (auto &th : threads) th.join();
    std::istringstream out(capture.text());
    std::set<std::pair<int, int>> seen;
    std::string line;
    while (std::getline(out, line)) {
        size_t at = line.find("thread ");
        // Any other offset means that a piece of another line got in front.
        ASSERT_TRUE(at == 0 || at == 9) << line;  // clientIoDebug puts "HH:MM:SS " in front
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(line.c_str() + at, "thread %d line %d", &t, &i), 2) << line;
        char want[128];
        snprintf(want, sizeof want, "thread %d line %d %s", t, i, kPad);
        ASSERT_EQ(line.substr(at), want);
        seen.insert({t, i});
    }
    // The set counts distinct pairs, so 6 * 200 = 1200 entries show that no line was lost.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tarvik
