#include "engine/tk_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/dispatch.h"

namespace tarvik {
namespace {

struct Line {
    int level;
    std::string id;
    std::string text;
};
std::vector<Line> lines;

void captureSink(int level, const char *messageId, const char *fmt, va_list args) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, args);
    lines.push_back({level, messageId, buf});
}

class TkLog : public testing::Test {
protected:
    void SetUp() override {
        lines.clear();
        saved = tkRoot.log;
        tkRoot.log = captureSink;
        memset(&ch, 0, sizeof ch);
        strcpy(ch.settings.channelName, "chan");
        const char *names[TK_LOG_NAMES] = {"T.38", "RTP", "", "CHA", "FAX", "T.4"};
        for (int i = 0; i < TK_LOG_NAMES; i++) tkSetLogNames(&ch, i, names[i]);
    }
    void TearDown() override { tkRoot.log = saved; }
    TkSinkFn saved;
    TkChannel ch;
};

TEST_F(TkLog, FilterPerNameAndLevel) {
    const int levels[TK_LOG_NAMES] = {0, 1, 0, 0, 1, 0};
    tkSetLogLevels(&ch, levels);
    for (int level = 0; level <= 3; level++) tkLog(&ch, TK_LOG_LAYER, level, "layer %d", level);
    tkLog(&ch, 6, 0, "never");
    tkLog(&ch, -1, 0, "never");
    tkLog(&ch, TK_LOG_LAYER, -1, "negative levels compare unsigned");
    tkLogInternal(&ch, 0, "framework");
    tkLog(nullptr, TK_LOG_LAYER, 3, "no channel, no filter");
    tkLogInternal(nullptr, 2, "framework without channel");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].text, "layer 0");
    EXPECT_EQ(lines[0].id, "FAX-chan");
    EXPECT_EQ(lines[1].text, "layer 1");
    EXPECT_EQ(lines[2].id, "CHA-chan");
    EXPECT_EQ(lines[3].id, "DRV-none");
    EXPECT_EQ(lines[4].id, "CHA-none");
}

TEST_F(TkLog, NamesAndIds) {
    EXPECT_EQ(tkSetLogNames(&ch, 6, "x"), -2);
    EXPECT_EQ(tkSetLogNames(&ch, 0, nullptr), -1);
    EXPECT_EQ(tkSetLogNames(&ch, 0, "a-name-that-is-longer-than-thirty-one"), 0);
    EXPECT_STREQ(ch.logNames[0], "a-name-that-is-longer-than-thir");
    std::string longName(128, 'c');
    strcpy(ch.settings.channelName, longName.c_str());
    char id[128];
    tkGetLogId(&ch, id, sizeof id, "FAX");
    EXPECT_EQ(strlen(id), 127u);
    EXPECT_EQ(std::string(id, 4), "FAX-");
    tkSetLogLevels(&ch, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "(tkSetLogLevels) passed NULL pointer");
}

}  // namespace
}  // namespace tarvik
