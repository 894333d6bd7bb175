/*
 * Feeds JSON requests through processJsonMsg to a fake layer whose callbacks record what reached
 * them, then compares that record with the instance, layer or error text expected. File-level
 * variables carry the record, because the layer's callbacks are plain functions without access to
 * the fixture; SetUp resets them before each test. Sessions created by requests live in
 * io.sessions, which TearDown empties. Channels are different: a test links them into
 * tkRoot.channels itself and must unlink and free them itself.
 */
#include "engine/dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <uv.h>
#include <vector>

#include "engine/channel.h"
#include "engine/client_io.h"
#include "engine/timers.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"

namespace tarvik {
namespace {

// A layer that keeps its instances, so the routing of requests to them can be watched.
struct TestInstance {
    // Empty until testCmd copies in the first jobId it accepts; testGetName reports it, and
    // requests are matched to instances by it.
    char name[64];
    int id;
};

struct Seen {
    int instance;
    std::string jobId;
    std::string command;
};

std::vector<Seen> seen;
std::vector<std::string> sent;
// Last id handed out. It is raised before use, so the first instance of a test is 1, and a refused
// allocation uses up no number.
int nextId;
int freed;
bool failAlloc;
TkChannel *watched;  // when set, Free notes the channel's state
// State of the watched channel, taken inside testFree, since the order of ending and freeing can't
// be told once both are over.
struct AtFree {
    int ended;
    int timers;
    bool bound;  // the channel still named the instance
};
std::vector<AtFree> atFree;

// A missing member and one that is not a string both come back as "", as cJSON sets valuestring
// for strings but not for numbers.
std::string member(cJSON *request, const char *key) {
    cJSON *item = cJSON_GetObjectItem(request, key);
    return item != nullptr && item->valuestring != nullptr ? item->valuestring : "";
}

void *testAlloc() {
    if (failAlloc) return nullptr;
    auto *t = static_cast<TestInstance *>(my_calloc(1, sizeof(TestInstance), __func__, __LINE__));
    t->id = ++nextId;
    return t;
}
void testFree(void *instance) {
    freed++;
    // Has to come before my_free: it records whether the channel still held this pointer while the
    // instance was alive.
    if (watched != nullptr)
        atFree.push_back({watched->ended, watched->timers.count, watched->upperInstance == instance});
    my_free(instance, __func__, __LINE__);
}
int testCmd(void *instance, cJSON *request) {
    auto *t = static_cast<TestInstance *>(instance);
    std::string command = member(request, "command");
    seen.push_back({t->id, member(request, "jobId"), command});
    // Leaving before the copy below keeps the name empty while the session stays, which is the
    // case of instance 4 in the first test.
    if (command == "testReject") return TK_LAYER_KEEP_AFTER_ERROR;  // never takes its name
    // The first name sticks: a later request for "job-a" leaves an instance named "Job-A" as it
    // is.
    if (t->name[0] == '\0') strncpy4(t->name, sizeof t->name, member(request, "jobId").c_str(), 0);
    return command == "testDone" ? TK_LAYER_FINISHED : TK_LAYER_KEEP;
}
const char *testGetName(void *instance) { return static_cast<TestInstance *>(instance)->name; }

// Accepts is left null here, so this layer makes no claim on requests by their members.
TkProtocolInterface testInterface = {
    .name = "TEST",
    .keyName = "jobId",
    .Alloc = testAlloc,
    .Free = testFree,
    .Cmd = testCmd,
    .GetName = testGetName,
    .commands = {"testCmd", "testReject", "testDone", nullptr},
};

int captureSend(void *, const char *text) {
    sent.push_back(text);
    return 0;
}

class Dispatch : public testing::Test {
protected:
    void SetUp() override {
        seen.clear();
        sent.clear();
        nextId = 0;
        freed = 0;
        failAlloc = false;
        watched = nullptr;
        atFree.clear();
        memset(&io, 0, sizeof io);
        listInitHead(&io.sessions, nullptr, nullptr, nullptr);
        // Run again for each test, before the layer is added, so that requests reach this
        // fixture's io and replies land in captureSend.
        tkInit(&io, "test", 0, "P9", captureSend, nullptr, stopSession);
        tkAddProtocol(&testInterface);
    }
    void TearDown() override {
        while (auto *e = static_cast<SessionEntry *>(listRemoveFirst(&io.sessions))) {
            // The instance goes first because it is reached through its entry. This also raises
            // freed, but after the test body has checked it.
            e->interface->Free(e->instance);
            my_free(e, __func__, __LINE__);
        }
    }
    int request(const std::string &text) { return processJsonMsg(&io, text.c_str()); }
    ClientIo io;
};

TEST_F(Dispatch, JobsAreFoundByTheirWholeName) {
    struct Step {
        const char *json;
        int instance;  // which instance must see it
    };
    // The order matters: ids count up as instances are made, so each expected number depends on
    // the steps before it.
    const Step steps[] = {
        {R"({"command":"testCmd","jobId":"1"})", 1},
        {R"({"command":"testCmd","jobId":"10"})", 2},  // not job "1" by its prefix
        {R"({"command":"testCmd","jobId":"1"})", 1},
        {R"({"command":"TESTCMD","jobId":"10"})", 2},
        {R"({"command":"testCmd","jobId":"Job-A"})", 3},
        {R"({"command":"testCmd","jobId":"job-a"})", 3},  // without regard to case
        {R"({"command":"testReject","jobId":"r"})", 4},     // instance 4 keeps an empty name
        {R"({"command":"testCmd","jobId":"other"})", 5},   // so it serves no other job
        {R"({"command":"testDone","jobId":"1"})", 1},      // finished: freed
        {R"({"command":"testCmd","jobId":"1"})", 6},       // a new instance for the same job
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.json);
        EXPECT_EQ(request(s.json), 0);
        // Must stop the test on failure, since back() on an empty vector is undefined.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().instance, s.instance);
    }
    // Just job "1" finished; instances 2 to 6 stay until TearDown.
    EXPECT_EQ(freed, 1);
    EXPECT_TRUE(sent.empty());
}

// Two layers that list the same command, each claiming requests by a member of its own.
int claimsMemberA(const cJSON *request) { return cJSON_GetObjectItem(request, "memberA") != nullptr; }
int claimsMemberB(const cJSON *request) { return cJSON_GetObjectItem(request, "memberB") != nullptr; }
TkProtocolInterface olderSharing = {
    .name = "OLDER", .keyName = "jobId", .Alloc = testAlloc, .Free = testFree, .Cmd = testCmd,
    .GetName = testGetName, .commands = {"shared", nullptr}, .Accepts = claimsMemberA,
};
TkProtocolInterface newerSharing = {
    .name = "NEWER", .keyName = "jobId", .Alloc = testAlloc, .Free = testFree, .Cmd = testCmd,
    .GetName = testGetName, .commands = {"shared", nullptr}, .Accepts = claimsMemberB,
};

TEST_F(Dispatch, ASharedCommandGoesToTheLayerOfItsJobElseToTheOneItsMembersName) {
    // Registration order decides the outcome where neither or both layers claim a request: the one
    // added last gets it.
    tkAddProtocol(&olderSharing);
    tkAddProtocol(&newerSharing);
    struct Step {
        const char *json;
        const TkProtocolInterface *layer;
    };
    // Jobs a to d each open a session. The last two steps claim the other layer by member, yet go
    // to the layer already holding the job; "A" finds job "a".
    const Step steps[] = {
        {R"({"command":"shared","jobId":"a","memberA":1})", &olderSharing},
        {R"({"command":"shared","jobId":"b","memberB":1})", &newerSharing},
        {R"({"command":"shared","jobId":"c"})", &newerSharing},  // no claim: the newest
        {R"({"command":"shared","jobId":"d","memberA":1,"memberB":1})", &newerSharing},
        {R"({"command":"shared","jobId":"A","memberB":1})", &olderSharing},  // its job is there
        {R"({"command":"shared","jobId":"b","memberA":1})", &newerSharing},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.json);
        EXPECT_EQ(request(s.json), 0);
        ASSERT_FALSE(seen.empty());
        // Both layers share testCmd, so the record holds an id but no layer. The session with that
        // id tells which interface made it; ids are unique across layers because they share
        // nextId.
        const TkProtocolInterface *took = nullptr;
        for (auto *e = static_cast<SessionEntry *>(listGetFirst(&io.sessions)); e != nullptr;
             e = static_cast<SessionEntry *>(listGetNext(e)))
            if (static_cast<TestInstance *>(e->instance)->id == seen.back().instance) took = e->interface;
        EXPECT_EQ(took, s.layer);
    }
    // Six requests, four jobs: the last two reused sessions.
    EXPECT_EQ(io.sessions.count, 4);
}

TEST_F(Dispatch, LayerErrors) {
    EXPECT_EQ(request(R"({"command":"testCmd","channelName":"c","cmdId":"q"})"), -1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(R"x("errorText":"404 illegal message (no jobId)","cmdId":"q","channelName":"c")x"),
              std::string::npos);
    EXPECT_EQ(request(R"({"command":"testCmd","jobId":7})"), -1);  // a key that is not a text
    failAlloc = true;
    EXPECT_EQ(request(R"({"command":"testCmd","jobId":"x"})"), -1);
    EXPECT_NE(sent.back().find("408 could not create instance"), std::string::npos);
    // None of the three requests got as far as testCmd, and the failed allocation left no session
    // entry behind.
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(io.sessions.count, 0);
}

TEST_F(Dispatch, InstanceOfAnEndedChannelIsStopped) {
    // A bare zeroed channel, linked in by hand, is enough for requests to find it by channelName.
    auto *ch = static_cast<TkChannel *>(my_calloc(1, sizeof(TkChannel), __func__, __LINE__));
    strcpy(ch->settings.channelName, "ch1");
    listInsertAtHead(&tkRoot.channels, ch);
    EXPECT_EQ(request(R"({"command":"testCmd","jobId":"j","channelName":"ch1"})"), 0);
    EXPECT_EQ(freed, 0);
    ASSERT_EQ(tkBeginSession(ch, &testInterface, static_cast<SessionEntry *>(listGetFirst(&io.sessions))->instance), 0);
    // Set directly, so the session is still bound when the next request arrives; that request
    // returns 0 and the instance is freed.
    ch->ended = 1;
    EXPECT_EQ(request(R"({"command":"testCmd","jobId":"j","channelName":"ch1"})"), 0);
    EXPECT_EQ(freed, 1);
    // The channel no longer points at the freed instance and takes no other.
    EXPECT_EQ(tkGetUpperLayer(ch, nullptr), nullptr);
    // Serves merely as an address different from the old instance; the call is refused.
    int dummy;
    EXPECT_EQ(tkBeginSession(ch, &testInterface, &dummy), -1);
    // Unlink before freeing, or tkRoot.channels would keep a pointer to freed memory.
    listRemoveElement(&tkRoot.channels, ch);
    my_free(ch, __func__, __LINE__);
}

// However an instance ends, its session on the channel has ended before Free (no timer left to
// call it), and the channel names it no more afterwards but takes no other instance.
TEST_F(Dispatch, EveryEndEndsTheSessionBeforeFree) {
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas below can't capture and get io and the instance
        // as arguments.
        void (*end)(ClientIo *io, void *instance);
    };
    const Case cases[] = {
        {"finished", [](ClientIo *io, void *) { processJsonMsg(io, R"({"command":"testDone","jobId":"j"})"); }},
        {"event result or ended channel",
         [](ClientIo *io, void *instance) { stopSession(io, &testInterface, instance); }},
        {"connection freed (SIGINT)",
         [](ClientIo *io, void *) {
             while (auto *e = static_cast<SessionEntry *>(listRemoveFirst(&io->sessions))) freeSessionEntry(e);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        atFree.clear();
        auto *ch = static_cast<TkChannel *>(my_calloc(1, sizeof(TkChannel), __func__, __LINE__));
        strcpy(ch->settings.channelName, "ch1");
        listInsertAtHead(&tkRoot.channels, ch);
        ASSERT_EQ(request(R"({"command":"testCmd","jobId":"j","channelName":"ch1"})"), 0);
        void *instance = static_cast<SessionEntry *>(listGetFirst(&io.sessions))->instance;
        ASSERT_EQ(tkBeginSession(ch, &testInterface, instance), 0);
        // A minute is far longer than the case runs, so a count of 0 in Free means the timer was
        // stopped, not that it had fired.
        tkStartTimer(ch, 60000, 1);
        watched = ch;
        c.end(&io, instance);
        watched = nullptr;
        // One record means Free ran exactly once for this ending.
        ASSERT_EQ(atFree.size(), 1u);
        EXPECT_EQ(atFree[0].ended, 1);
        EXPECT_EQ(atFree[0].timers, 0);
        EXPECT_TRUE(atFree[0].bound);
        EXPECT_EQ(tkGetUpperLayer(ch, nullptr), nullptr);
        int other;
        EXPECT_EQ(tkBeginSession(ch, &testInterface, &other), -1);
        EXPECT_EQ(io.sessions.count, 0);
        listRemoveElement(&tkRoot.channels, ch);
        my_free(ch, __func__, __LINE__);
        // libuv finishes closing a handle in a loop turn, so one is run here before the next case.
        uv_run(uv_default_loop(), UV_RUN_NOWAIT);  // the stopped timer's close
    }
}

// The result is the index of the entry, compared whole and without regard to case: "EXIT" gives 1,
// while the prefix "channel" gives -1.
TEST(ParamInList, CaseAndBounds) {
    const char *const list[] = {"channelOpen", "exit", nullptr};
    EXPECT_EQ(paramInList("EXIT", list), 1);
    EXPECT_EQ(paramInList("channelopen", list), 0);
    EXPECT_EQ(paramInList("channel", list), -1);
    EXPECT_EQ(paramInList(nullptr, list), -1);
    EXPECT_STREQ(getChannelErrorText(409), "illegal command");
    EXPECT_EQ(getChannelErrorText(400), nullptr);
}

}  // namespace
}  // namespace tarvik
