#include "engine/tk_layer.h"

#include <gtest/gtest.h>

#include <cstdint>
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
    cJSON *request = parse(R"({"jobId":"j1","channelName":7,"ms":20})");
    EXPECT_STREQ(tkRequestText(request, "jobId"), "j1");
    EXPECT_EQ(tkRequestText(request, "channelName"), nullptr);
    EXPECT_EQ(tkRequestText(request, "ms"), nullptr);
    EXPECT_EQ(tkRequestText(request, "absent"), nullptr);
    cJSON_Delete(request);
}

// A record of every kind the builders describe, its members out of order so that a wrong
// offset shows.
struct KitRecord {
    int32_t count;
    char name[6];
    const char *status;
    char *errorText;
    int64_t when;
    int32_t flag;
    int32_t word;
    KitRecord *items;
    int32_t itemCount;
};

// Decoding and encoding through builder-made tables: each member lands in its own field, and a
// text is bounded by its field's size, not by a number written beside the table.
const TkStructElement kItem[] = {
    kitInt(&KitRecord::count, "count", TK_MANDATORY, "c"),
    TkStructElement{},
};
const TkStructElement kKitTable[] = {
    kitTextPtr(&KitRecord::status, "status", TK_MANDATORY, "s"),
    kitTextPtr(&KitRecord::errorText, "errorText", TK_MANDATORY, "e"),
    kitText(&KitRecord::name, "name", TK_OPTIONAL, "n"),
    kitInt(&KitRecord::count, "count", TK_OPTIONAL, 7, "c"),
    kitTime(&KitRecord::when, "when", "w"),
    kitBool(&KitRecord::flag, "flag", TK_OPTIONAL, 1, "f"),
    kitEnum(&KitRecord::word, "word", "red green blue", "red", "w"),
    kitArray(&KitRecord::items, &KitRecord::itemCount, "items", kItem, 2, "i"),
    TkStructElement{},
};

TEST_F(LayerKit, BuiltElementsDecodeIntoTheirMembers) {
    struct Case {
        const char *request;
        int result;
        const char *encoded;  // the record encoded again, for a request that decodes
    };
    const Case cases[] = {
        {R"({"status":"s","errorText":"e","word":"blue","name":"abcde","count":3,"when":"1970-01-02","flag":0,)"
         R"("items":[{"count":4},{"count":5}]})",
         TK_JSON_OK,
         R"({"status":"","errorText":"","name":"abcde","count":3,"when":"1970-01-02T00:00:00Z","flag":0,)"
         R"("word":"blue","items":[{"count":4},{"count":5}]})"},
        // Left out, a member takes its default, and encoding leaves it out again.
        {R"({"status":"s","errorText":"e","word":"green"})", TK_JSON_OK,
         R"({"status":"","errorText":"","when":"1970-01-01T00:00:00Z","word":"green"})"},
        {R"({"status":"s","errorText":"e","word":"red","name":"abcdef"})", TK_JSON_TOO_LONG, nullptr},
        {R"({"status":"s","errorText":"e","word":"red","items":[{"count":1},{"count":2},{"count":3}]})",
         TK_JSON_ILLEGAL_VALUE, nullptr},
        {R"({"status":"s","errorText":"e","name":"x"})", TK_JSON_MISSING, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        KitRecord record{};
        cJSON *request = parse(c.request);
        EXPECT_EQ(tkJsonToStruct(&record, kKitTable, request, 1, nullptr, nullptr), c.result);
        cJSON_Delete(request);
        if (c.encoded != nullptr) {
            tkStructFreeElement(&record, &kKitTable[0], nullptr, nullptr);
            tkStructFreeElement(&record, &kKitTable[1], nullptr, nullptr);
            record.status = "";
            record.errorText = const_cast<char *>("");
            cJSON *object = tkStructToJson(&record, kKitTable, nullptr, nullptr);
            ASSERT_NE(object, nullptr);
            char *text = cJSON_PrintUnformatted(object);
            EXPECT_STREQ(text, c.encoded);
            _cJSON_free(text, __func__, __LINE__);
            tkJsonFree(object);
            record.status = record.errorText = nullptr;
        }
        tkStructFreeElements(&record, kKitTable, nullptr, nullptr);
    }
}

// A builder takes only a member of the type its element converts: a table cannot describe a
// field as something it is not.
template <auto Member>
concept TextMember = requires { kitText(Member, "k", TK_OPTIONAL, "d"); };
template <auto Member>
concept IntMember = requires { kitInt(Member, "k", TK_OPTIONAL, "d"); };
template <auto Member>
concept TextPtrMember = requires { kitTextPtr(Member, "k", TK_OPTIONAL, "d"); };
template <auto Member>
concept TimeMember = requires { kitTime(Member, "k", "d"); };
static_assert(TextMember<&KitRecord::name> && !TextMember<&KitRecord::count> && !TextMember<&KitRecord::status>);
static_assert(IntMember<&KitRecord::count> && !IntMember<&KitRecord::when> && !IntMember<&KitRecord::name>);
static_assert(TextPtrMember<&KitRecord::status> && TextPtrMember<&KitRecord::errorText> &&
              !TextPtrMember<&KitRecord::name>);
static_assert(TimeMember<&KitRecord::when> && !TimeMember<&KitRecord::count>);

TEST_F(LayerKit, StatusesAreTheRecordWithTheirTexts) {
    KitRecord record{};
    strcpy(record.name, "n1");
    EXPECT_EQ(kitSendStatus(nullptr, &record, kKitTable, "200 DONE", "401 why", "sender"), 0);
    EXPECT_EQ(kitSendStatus(nullptr, &record, kKitTable, nullptr, nullptr, "sender"), 0);
    const char *members = R"("name":"n1","count":0,"when":"1970-01-01T00:00:00Z","flag":0,"word":"red","processId":"P9"})";
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"status":"200 DONE","errorText":"401 why",)" + std::string(members),
                                              R"({"status":"","errorText":"",)" + std::string(members)}));
    // The texts are the caller's: the record does not keep them.
    EXPECT_EQ(record.status, nullptr);
    EXPECT_EQ(record.errorText, nullptr);
}

TEST_F(LayerKit, AChannelServesOneJob) {
    TkProtocolInterface layer = {.name = "KIT"};
    auto *ch = static_cast<TkChannel *>(my_calloc(1, sizeof(TkChannel), __func__, __LINE__));
    strcpy(ch->settings.channelName, "ch1");
    listInsertAtHead(&tkRoot.channels, ch);
    const int32_t levels[TK_LOG_NAMES] = {0, 1, 2, 3, 4, 0};
    int first = 0, second = 0;

    EXPECT_EQ(kitFindChannel("nosuch", 0, KIT_CHANNEL_ANY), nullptr);
    EXPECT_EQ(kitFindChannel("ch1", 0, KIT_CHANNEL_FREE), ch);
    ASSERT_EQ(kitBindChannel(ch, &layer, &first, levels, "KIT"), 0);
    EXPECT_EQ(ch->logLevels[TK_LOG_LAYER], 4);
    EXPECT_STREQ(ch->logNames[TK_LOG_LAYER], "KIT");
    // Held by the first job: missing for a job that wants it free, found for one whose binding
    // decides, and that binding fails.
    EXPECT_EQ(kitFindChannel("ch1", 0, KIT_CHANNEL_FREE), nullptr);
    EXPECT_EQ(kitFindChannel("ch1", 0, KIT_CHANNEL_ANY), ch);
    EXPECT_EQ(kitBindChannel(ch, &layer, &second, levels, "KIT"), -1);
    EXPECT_EQ(tkGetUpperLayer(ch, nullptr), &first);
    // Ended, it serves no job again.
    ASSERT_EQ(tkEndSession(ch, &first), 0);
    EXPECT_EQ(kitFindChannel("ch1", 0, KIT_CHANNEL_FREE), nullptr);
    EXPECT_EQ(kitBindChannel(ch, &layer, &second, levels, "KIT"), -1);

    listRemoveElement(&tkRoot.channels, ch);
    my_free(ch, __func__, __LINE__);
}

TEST(LayerKitLevels, OnlyAChangeIsReported) {
    int32_t levels[TK_LOG_NAMES] = {};
    EXPECT_EQ(kitTakeLogLevels(levels, 1, 2, 3, 4), 1);
    EXPECT_EQ(std::vector<int32_t>(levels, levels + TK_LOG_NAMES), (std::vector<int32_t>{0, 1, 2, 3, 4, 0}));
    EXPECT_EQ(kitTakeLogLevels(levels, 1, 2, 3, 4), 0);
    EXPECT_EQ(kitTakeLogLevels(levels, 1, 2, 3, 0), 1);
    // A layer with T.38 and page levels (T.30) sets the outer slots too; one without turns them off.
    EXPECT_EQ(kitTakeLogLevels(levels, 1, 2, 3, 0, 0, 5), 1);
    EXPECT_EQ(std::vector<int32_t>(levels, levels + TK_LOG_NAMES), (std::vector<int32_t>{0, 1, 2, 3, 0, 5}));
    EXPECT_EQ(kitTakeLogLevels(levels, 1, 2, 3, 0), 1);
    EXPECT_EQ(levels[TK_LOG_PAGE], 0);
}

TEST(LayerKitNames, ReceiveEventsOutsideTheListHaveNoName) {
    EXPECT_STREQ(kitRxEventName(TKRE_SIGNAL_DETECTED), "RX_SIGNAL_DETECTED");
    EXPECT_STREQ(kitRxEventName(TKRE_BREAK), "RX_BREAK");
    for (int unknown : {-1, int{TKRE_BREAK} + 1, int{TK_EVENT_RX_BASE}})
        EXPECT_STREQ(kitRxEventName(unknown), "") << unknown;
}

// The start time of every layer's statuses: microseconds, zero-padded, in UTC; a time gmtime
// cannot convert leaves the text empty, as before a start, never made of unset fields.
TEST(LayerKitClock, StartTimeText) {
    struct Case {
        int64_t seconds;
        int64_t microseconds;
        const char *text;
    };
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00.000000Z"},
        {1765829905, 5, "2025-12-15T20:18:25.000005Z"},
        {951868799, 999999, "2000-02-29T23:59:59.999999Z"},
        {INT64_MAX, 0, ""},
        {INT64_MIN, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        char text[257];
        memset(text, 'x', sizeof text);
        kitUtcTimeText(c.seconds, c.microseconds, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

}  // namespace
}  // namespace tarvik
