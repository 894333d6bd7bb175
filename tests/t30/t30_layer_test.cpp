// The layer's operations on a job bound to a channel of a recording driver, with the status
// lines caught where the engine would write them: what the black-box status table cannot see.
// A later command's debug levels reach the channel at once; "bffFile" names the page file
// without its folders and is absent in a transfer by BFT.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/channel.h"
#include "engine/dispatch.h"
#include "engine/tk_layer.h"
#include "runtime/json.h"
#include "t30/t30.h"
#include "t30/t30_int.h"

namespace tarvik {
namespace {

int driverHandle;
void *fakeOpen(TkChannel *, const char *, const char *, const char *, int, int, const MediaSettings *, TkPushRxFn,
               TkPullTxFn, TkSeekTxFn, TkLogFn) {
    return &driverHandle;
}
int fakeCtrl(void *, int, DrvCtlParam *) { return 0; }
void fakeClose(void *) {}
const TkMediaDriver kFake = {.name = "fake", .Open = fakeOpen, .Ctrl = fakeCtrl, .Close = fakeClose};
const TkMediaDriverEntry kDrivers[] = {{.prefix = "g.711-", .driver = &kFake}};

std::vector<std::string> sent;
int captureSend(void *, const char *text) {
    sent.emplace_back(text);
    return 0;
}

std::vector<std::string> logLines;
void captureLog(int, const char *, const char *fmt, va_list args) {
    char line[1024];
    vsnprintf(line, sizeof line, fmt, args);
    logLines.emplace_back(line);
}

class T30Layer : public testing::Test {
protected:
    void SetUp() override {
        static int host;
        tkInit(&host, "test", 0, "P9", captureSend, captureLog, nullptr);
        tkSetMediaDrivers(kDrivers);
        MediaSettings settings{};
        channel = tkCreateChannel("line", "", 0, 0, "g.711-test", TK_TIMING_SLAVE, &settings);
        ASSERT_NE(channel, nullptr);
        t = static_cast<T30Instance *>(t30Interface.Alloc());
        ASSERT_NE(t, nullptr);
        sent.clear();
        logLines.clear();
    }
    void TearDown() override {
        if (t != nullptr) t30Interface.Free(t);
        tkDestroyChannel(channel);
        tkSetMediaDrivers({});
    }
    // Binds the job to the channel as a started job is bound.
    void bind() {
        ASSERT_EQ(tkBeginSession(channel, &t30Interface, t), 0);
        t->channel = channel;
    }
    int command(const std::string &text) {
        cJSON *request = cJSON_Parse(text.c_str());
        EXPECT_NE(request, nullptr) << text;
        if (request == nullptr) return -1;
        const int rc = t30Interface.Cmd(t, request);
        cJSON_Delete(request);
        return rc;
    }
    // The last status line sent, parsed (owned by the caller).
    cJSON *lastStatus() {
        if (sent.empty()) return nullptr;
        return cJSON_Parse(sent.back().c_str());
    }

    TkChannel *channel = nullptr;
    T30Instance *t = nullptr;
};

TEST_F(T30Layer, DebugLevelsOfEveryCommandReachTheChannelAtOnce) {
    bind();
    // The poll forms start nothing, so the job stays as it is while its levels change.
    ASSERT_EQ(command(R"({"command":"faxReceivePoll","jobId":"j","channelName":"line","imagePath":"/tmp",
                         "maxCompression":"T.6-MMR","debugT30":3,"debugModem":2,"debugRTP":1})"),
              TK_LAYER_KEEP);
    EXPECT_EQ(channel->logLevels[TK_LOG_LAYER], 3);
    EXPECT_EQ(channel->logLevels[TK_LOG_MODEM], 2);
    EXPECT_EQ(channel->logLevels[TK_LOG_G711], 1);
    EXPECT_EQ(channel->logLevels[TK_LOG_PAGE], 0);
    // Only debugT30 changes; a level left out goes back to its default.
    ASSERT_EQ(command(R"({"command":"faxReceivePoll","jobId":"j","channelName":"line","imagePath":"/tmp",
                         "maxCompression":"T.6-MMR","debugT30":1,"debugModem":2})"),
              TK_LAYER_KEEP);
    EXPECT_EQ(channel->logLevels[TK_LOG_LAYER], 1);
    EXPECT_EQ(channel->logLevels[TK_LOG_MODEM], 2);
    EXPECT_EQ(channel->logLevels[TK_LOG_G711], 0);
    EXPECT_TRUE(sent.empty());
}

// A poll request on its own starts no job: the instance it made would have no name for a later
// request to find, so the engine must free it at once rather than keep one per request until
// the control connection ends.
TEST_F(T30Layer, PollRequestsKeepNothing) {
    for (const char *poll : {"faxSendPoll", "faxReceivePoll"}) {
        SCOPED_TRACE(poll);
        t30Interface.Free(t);
        t = static_cast<T30Instance *>(t30Interface.Alloc());
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(command(std::string(R"({"command":")") + poll +
                          R"(","jobId":"p","channelName":"line","imagePath":"/tmp","maxCompression":"T.6-MMR"})"),
                  TK_LAYER_FINISHED);
        EXPECT_EQ(t->channel, nullptr);
        EXPECT_TRUE(sent.empty()) << sent.front();
    }
}

// A receive job's files stay in imagePath: a "bffFile" that is absolute or holds a ".." component
// is refused when the command arrives, before the job takes its channel. A send job reads its
// file where the caller points, as callers rely on.
TEST_F(T30Layer, ReceiveFileNameStaysInImagePath) {
    struct Case {
        const char *command;
        const char *bffFile;
        const char *why;  // in the log line of a refusal; NULL: accepted
    };
    const Case cases[] = {
        {"faxReceive", "../x.bff", "a \"..\" component"},
        {"faxReceive", "a/../../x.bff", "a \"..\" component"},
        {"faxReceive", "sub/../x.bff", "a \"..\" component"},
        {"faxReceive", "sub/..", "a \"..\" component"},
        {"faxReceive", "/abs/x.bff", "an absolute name"},
        {"faxReceive", "x.bff", nullptr},
        {"faxReceive", "sub/x.bff", nullptr},
        {"faxReceive", "x..bff", nullptr},
        {"faxReceive", "..x.bff", nullptr},
        {"faxReceive", "", nullptr},
        {"faxSend", "../pages.bff", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.bffFile);
        TearDown();
        SetUp();
        const int result = command(std::string(R"({"command":")") + c.command +
                                   R"(","jobId":"r","channelName":"line","imagePath":"/var/fax","bffFile":")" +
                                   c.bffFile + R"(","maxCompression":"T.6-MMR"})");
        if (c.why == nullptr) {
            EXPECT_EQ(result, TK_LAYER_KEEP);
            EXPECT_EQ(t->channel, channel);
            continue;
        }
        EXPECT_EQ(result, TK_LAYER_FINISHED);
        EXPECT_EQ(t->channel, nullptr);
        ASSERT_EQ(sent.size(), 1u);
        cJSON *status = lastStatus();
        ASSERT_NE(status, nullptr);
        EXPECT_STREQ(cJSON_GetObjectItem(status, "status")->valuestring, "100 IDLE");
        EXPECT_STREQ(cJSON_GetObjectItem(status, "errorText")->valuestring, "409 Command parsing error");
        cJSON_Delete(status);
        bool said = false;
        for (const std::string &line : logLines)
            said = said || (line.find(std::string("bffFile '") + c.bffFile + "' refused") != std::string::npos &&
                            line.find(c.why) != std::string::npos);
        EXPECT_TRUE(said);
    }
}

TEST_F(T30Layer, StatusNamesThePageFileWithoutItsFolders) {
    struct Case {
        const char *name;
        const char *bffPath;
        int bft;
        const char *bffFile;  // nullptr: no "bffFile" key
    };
    const Case cases[] = {
        {"absolute path", "/var/fax/in/doc-1.bff", 0, "doc-1.bff"},
        {"bare name", "page.bff", 0, "page.bff"},
        {"backslashes", "C:\\fax\\page.bff", 0, "page.bff"},
        {"mixed", "/var/fax\\sub/x.bff", 0, "x.bff"},
        {"no page file yet", "", 0, nullptr},
        {"transfer by BFT", "/var/fax/page.bff", 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        strcpy(t->bffPath, c.bffPath);
        t->session.bftOn = c.bft;
        sendT30Status(t, "204 TX PAGE", nullptr);
        cJSON *status = lastStatus();
        ASSERT_NE(status, nullptr);
        const cJSON *file = cJSON_GetObjectItem(status, "bffFile");
        if (c.bffFile == nullptr) {
            EXPECT_EQ(file, nullptr);
        } else {
            ASSERT_NE(file, nullptr);
            EXPECT_STREQ(file->valuestring, c.bffFile);
        }
        const cJSON *bft = cJSON_GetObjectItem(status, "bft");
        ASSERT_NE(bft, nullptr);
        EXPECT_EQ(bft->valueint, c.bft);
        // Not started: no start time, duration 0.
        EXPECT_STREQ(cJSON_GetObjectItem(status, "startTime")->valuestring, "");
        EXPECT_EQ(cJSON_GetObjectItem(status, "duration")->valueint, 0);
        EXPECT_STREQ(cJSON_GetObjectItem(status, "errorText")->valuestring, "");
        cJSON_Delete(status);
    }
}

}  // namespace
}  // namespace tarvik
