#include "engine/tk_layer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/channel.h"
#include "engine/client_io.h"
#include "engine/dispatch.h"
#include "runtime/my_malloc.h"

namespace tarvik {
namespace {

std::vector<std::string> sent;

int captureSend(void *, const char *text) {
    sent.push_back(text);
    return 0;
}

// The status lines a layer sends through the kit, on a framework whose host only records them.
class LayerKit : public testing::Test {
protected:
    void SetUp() override {
        sent.clear();
        memset(&io, 0, sizeof io);
        listInitHead(&io.sessions, nullptr, nullptr, nullptr);
        tkInit(&io, "test", 0, "P9", captureSend, nullptr, stopSession);
    }
    void TearDown() override { EXPECT_EQ(listGetFirst(&io.sessions), nullptr); }

    static cJSON *parse(const char *text) { return cJSON_Parse(text); }

    ClientIo io;
};

TEST(MediaDriverTable, TheFirstEntryWhosePrefixBeginsTheNameOpensTheChannel) {
    const TkMediaDriver t38 = {.name = "t38"};
    const TkMediaDriver g711 = {.name = "g711"};
    const TkMediaDriver shadowed = {.name = "shadowed"};
    const TkMediaDriverEntry drivers[] = {
        {.prefix = "t.38-", .driver = &t38},
        {.prefix = "g.711-", .driver = &g711},
        {.prefix = "g.711-rtp", .driver = &shadowed},
    };
    tkSetMediaDrivers(drivers);
    struct Case {
        const char *name;
        const TkMediaDriver *driver;
    };
    for (Case c : {Case{"t.38-udptl", &t38}, Case{"T.38-UDPTL", &t38}, Case{"g.711-rtp", &g711}, Case{"g.711-", &g711},
                   Case{"g.711", nullptr}, Case{"rtp", nullptr}, Case{"", nullptr}, Case{nullptr, nullptr}}) {
        EXPECT_EQ(tkGetDriverByName(c.name), c.driver) << (c.name != nullptr ? c.name : "(null)");
    }
    tkSetMediaDrivers({});
    EXPECT_EQ(tkGetDriverByName("t.38-udptl"), nullptr);
}

TEST_F(LayerKit, RequestMembersOfTheWrongKindAreMissing) {
    cJSON *request = parse(R"({"jobId":"j1","channelName":7,"ms":20,"mode":"3"})");
    EXPECT_STREQ(tkRequestText(request, "jobId"), "j1");
    EXPECT_EQ(tkRequestText(request, "channelName"), nullptr);
    EXPECT_EQ(tkRequestText(request, "absent"), nullptr);
    EXPECT_EQ(tkRequestInt(request, "ms", -1), 20);
    EXPECT_EQ(tkRequestInt(request, "mode", -1), -1);
    EXPECT_EQ(tkRequestInt(request, "absent", 5), 5);
    cJSON_Delete(request);
}

TEST_F(LayerKit, StatusesCarryTheJobAndTheProcess) {
    cJSON *status = tkLayerStatus("testEvent", "j1");
    ASSERT_NE(status, nullptr);
    cJSON_AddItemToObject(status, "event", cJSON_CreateInt64Number(TK_EVENT_TIMER_BASE + 2));
    EXPECT_EQ(tkLayerSendStatus(nullptr, status), 0);
    EXPECT_EQ(tkLayerSendStatus(nullptr, tkLayerStatus("done", nullptr)), 0);
    EXPECT_EQ(tkLayerSendStatus(nullptr, nullptr), -1);
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"status":"testEvent","jobId":"j1","event":302,"processId":"P9"})",
                                              R"({"status":"done","processId":"P9"})"}));
}

TEST_F(LayerKit, RefusedRequestsNameTheirJobAndChannelWhenTheyHaveThem) {
    struct Case {
        const char *request;
        const char *answer;
    };
    for (Case c : {
             Case{R"({"command":"x","jobId":"j1","channelName":"c1"})",
                  R"({"status":"100 IDLE","errorText":"402 Command parsing error",)"
                  R"("jobId":"j1","channelName":"c1","processId":"P9"})"},
             Case{R"({"command":"x"})",
                  R"({"status":"100 IDLE","errorText":"402 Command parsing error","processId":"P9"})"},
             Case{R"({"command":"x","jobId":3,"channelName":"c1"})",
                  R"({"status":"100 IDLE","errorText":"402 Command parsing error",)"
                  R"("channelName":"c1","processId":"P9"})"},
         }) {
        sent.clear();
        cJSON *request = parse(c.request);
        tkLayerRefuseRequest(request, "100 IDLE", "402 Command parsing error");
        cJSON_Delete(request);
        EXPECT_EQ(sent, std::vector<std::string>{c.answer}) << c.request;
    }
}

}  // namespace
}  // namespace tarvik
