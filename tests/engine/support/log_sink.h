#pragma once
// Catches the engine's log lines for a test: LogSinkTest puts sinkCapture in tkRoot.log while a
// test runs, beside a bare channel "chan" with the usual log names (slot 4 "FAX").

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/dispatch.h"
#include "engine/tk_log.h"

namespace tarvik {

struct SinkLine {
    int level;
    std::string id;
    std::string text;
    std::thread::id thread;  // the thread that called the sink
};
// Not guarded: a sink called off the loop thread shows as a data race under ThreadSanitizer.
inline std::vector<SinkLine> sinkLines;

inline void sinkCapture(int level, const char *messageId, const char *fmt, va_list args) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, args);
    sinkLines.push_back({level, messageId, buf, std::this_thread::get_id()});
}

class LogSinkTest : public testing::Test {
protected:
    void SetUp() override {
        sinkLines.clear();
        saved = tkRoot.log;
        tkRoot.log = sinkCapture;
        memset(&ch, 0, sizeof ch);
        strcpy(ch.settings.channelName, "chan");
        const char *names[TK_LOG_NAMES] = {"T.38", "RTP", "", "CHA", "FAX", "T.4"};
        for (int i = 0; i < TK_LOG_NAMES; i++) tkSetLogNames(&ch, i, names[i]);
    }
    void TearDown() override { tkRoot.log = saved; }
    TkSinkFn saved;
    TkChannel ch;
};

}  // namespace tarvik
