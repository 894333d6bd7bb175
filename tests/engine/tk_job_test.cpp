#include "engine/tk_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <uv.h>
#include <vector>

#include "engine/channel.h"
#include "engine/client_io.h"
#include "engine/dispatch.h"
#include "engine/tk_log.h"
#include "runtime/my_malloc.h"
#include "tests/engine/support/log_sink.h"

// The *Concurrent suites run once more under ThreadSanitizer (scripts/test): there a work that
// read the channel, or a sink called off the loop thread, shows as a data race.

namespace tarvik {
namespace {

template <typename Pred>
void runLoopUntil(Pred done) {
    while (!done()) uv_run(uv_default_loop(), UV_RUN_ONCE);
}

// A gate that the test opens for waiting works. It also opens when a failed assertion leaves the
// test early, since the pool's threads are joined when the program ends.
class Gate {
public:
    Gate() = default;
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;
    ~Gate() { open(); }
    void open() {
        if (!latch_.try_wait()) latch_.count_down();
    }
    void wait() { latch_.wait(); }

private:
    std::latch latch_{1};
};

// What an owner of a job keeps: the work's gates and what each callback saw.
struct Owner {
    std::latch *entered = nullptr;  // counted down when the work starts
    Gate *proceed = nullptr;        // the work waits for it before its result
    TkJob *job = nullptr;
    bool destroyInDone = false;
    std::atomic<bool> workReturned{false};
    std::thread::id workThread;  // the work writes them; the loop reads them once the job is idle
    int result = -1;
    int runs = 0;
    int done = 0;
    int doneStatus = -99;
    std::thread::id doneThread;
    int released = 0;
    std::thread::id releaseThread;
    bool returnedAtRelease = false;
    size_t linesAtRelease = 0;
};

void ownerWork(TkJob *job, void *user) {
    auto *o = static_cast<Owner *>(user);
    o->workThread = std::this_thread::get_id();
    if (o->entered != nullptr) o->entered->count_down();
    tkJobLog(job, TK_LOG_PAGE, 0, "work started");
    if (o->proceed != nullptr) o->proceed->wait();
    o->result = 42 + o->runs++;
    tkJobLog(job, TK_LOG_PAGE, 0, "work ends");
    o->workReturned = true;
}
void ownerDone(TkJob *job, void *user, int status) {
    auto *o = static_cast<Owner *>(user);
    o->done++;
    o->doneStatus = status;
    o->doneThread = std::this_thread::get_id();
    if (o->destroyInDone) tkJobDestroy(job);
}
void ownerRelease(void *user) {
    auto *o = static_cast<Owner *>(user);
    o->released++;
    o->releaseThread = std::this_thread::get_id();
    o->returnedAtRelease = o->workReturned;
    o->linesAtRelease = sinkLines.size();
}
// An owner's "get result": -1 while its work runs.
int ownerResult(Owner *o) { return tkJobBusy(o->job) ? -1 : o->result; }

class Job : public LogSinkTest {
protected:
    void SetUp() override {
        LogSinkTest::SetUp();
        const int levels[TK_LOG_NAMES] = {0, 0, 0, 0, 1, 0};
        tkSetLogLevels(&ch, levels);
        tkLogHandleCopy(&log, &ch);
    }
    TkLogHandle log;  // of ch
    const std::thread::id loopThread = std::this_thread::get_id();
};

TEST_F(Job, ResultWhileBusyAndCompletionOnTheLoopThread) {
    Gate proceed;
    Owner o;
    o.proceed = &proceed;
    o.job = tkJobCreate(&log, ownerWork, ownerDone, ownerRelease, &o);
    ASSERT_NE(o.job, nullptr);
    EXPECT_EQ(tkJobBusy(o.job), 0);
    ASSERT_EQ(tkJobStart(o.job), TK_JOB_OK);
    EXPECT_EQ(tkJobBusy(o.job), 1);
    EXPECT_EQ(ownerResult(&o), -1);
    EXPECT_EQ(tkJobStart(o.job), TK_JOB_ERR_BUSY);
    uv_run(uv_default_loop(), UV_RUN_NOWAIT);
    EXPECT_EQ(o.done, 0);
    EXPECT_EQ(ownerResult(&o), -1);

    proceed.open();
    runLoopUntil([&] { return o.done == 1; });
    EXPECT_EQ(o.doneStatus, 0);
    EXPECT_EQ(o.doneThread, loopThread);
    EXPECT_NE(o.workThread, loopThread);
    EXPECT_EQ(tkJobBusy(o.job), 0);
    EXPECT_EQ(ownerResult(&o), 42);
    ASSERT_EQ(sinkLines.size(), 2u);
    EXPECT_EQ(sinkLines[0].text, "work started");
    EXPECT_EQ(sinkLines[0].id, "T.4-chan");
    EXPECT_EQ(sinkLines[1].text, "work ends");

    // An idle job runs again, and is freed at once when destroyed.
    ASSERT_EQ(tkJobStart(o.job), TK_JOB_OK);
    runLoopUntil([&] { return o.done == 2; });
    EXPECT_EQ(ownerResult(&o), 43);
    tkJobDestroy(o.job);
    EXPECT_EQ(o.released, 1);
    EXPECT_EQ(o.releaseThread, loopThread);
}

TEST_F(Job, MissingArguments) {
    Owner o;
    EXPECT_EQ(tkJobCreate(&log, nullptr, ownerDone, ownerRelease, &o), nullptr);
    EXPECT_EQ(tkJobStart(nullptr), TK_JOB_ERR_ARG);
    EXPECT_EQ(tkJobBusy(nullptr), 0);
    tkJobDestroy(nullptr);
    tkJobLog(nullptr, TK_LOG_PAGE, 0, "nothing");
    // A job without done and release, and without a channel: its lines are named as tkLog names
    // lines without a channel, and it is freed after its work though nobody is told.
    TkJob *job = tkJobCreate(nullptr, ownerWork, nullptr, nullptr, &o);
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(tkJobStart(job), TK_JOB_OK);
    tkJobDestroy(job);
    runLoopUntil([&] { return sinkLines.size() == 2; });
    EXPECT_EQ(sinkLines[0].id, "DRV-none");
    EXPECT_EQ(sinkLines[1].text, "work ends");
}

// A work that logs more than a job holds loses the later lines, and the loop says how many.
TEST_F(Job, WaitingLinesAreBounded) {
    constexpr int kLines = 2000;
    auto work = [](TkJob *job, void *) {
        for (int i = 0; i < kLines; i++)
            tkJobLog(job, TK_LOG_PAGE, 0, "line %04d %0100d", i, 0);  // 110 characters
    };
    bool done = false;
    TkJob *job = tkJobCreate(&log, work, [](TkJob *, void *user, int) { *static_cast<bool *>(user) = true; },
                             nullptr, &done);
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(tkJobStart(job), TK_JOB_OK);
    runLoopUntil([&] { return done; });
    tkJobDestroy(job);
    ASSERT_GE(sinkLines.size(), 2u);
    const int kept = static_cast<int>(sinkLines.size()) - 1;
    for (int i = 0; i < kept; i++) ASSERT_EQ(sinkLines[i].text.substr(0, 10), "line " + std::to_string(10000 + i).substr(1) + " ");
    EXPECT_GT(kept * 110, 48 * 1024);  // most of the 64 KiB a job holds
    EXPECT_EQ(sinkLines.back().text, "(tkJobLog) " + std::to_string(kLines - kept) + " log lines of a worker job dropped");
    EXPECT_EQ(sinkLines.back().id, "CHA-chan");
}

// However the destroy comes while a work runs, the job outlives the work: its lines are written,
// done() is skipped (or has run, when it asked for the destroy), then release() runs on the loop
// thread after the work returned.
TEST_F(Job, DestroyWhileTheWorkRunsConcurrent) {
    struct Case {
        const char *name;
        bool inDone;
        int done;
    };
    const Case cases[] = {
        {"destroy while the work runs", false, 0},
        {"destroy from done", true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sinkLines.clear();
        std::latch entered(1);
        Gate proceed;
        Owner o;
        o.entered = &entered;
        o.proceed = &proceed;
        o.destroyInDone = c.inDone;
        o.job = tkJobCreate(&log, ownerWork, ownerDone, ownerRelease, &o);
        ASSERT_NE(o.job, nullptr);
        ASSERT_EQ(tkJobStart(o.job), TK_JOB_OK);
        entered.wait();  // the work really runs now
        if (!c.inDone) {
            tkJobDestroy(o.job);
            EXPECT_EQ(o.released, 0);
        }
        proceed.open();
        runLoopUntil([&] { return o.released == 1; });
        EXPECT_EQ(o.done, c.done);
        EXPECT_TRUE(o.returnedAtRelease);
        EXPECT_EQ(o.releaseThread, loopThread);
        EXPECT_EQ(o.linesAtRelease, 2u);
        ASSERT_EQ(sinkLines.size(), 2u);
        EXPECT_EQ(sinkLines[1].text, "work ends");
    }
}

// Lines from pool threads reach the sink only on the loop thread, each job's in the order
// written, filtered by the levels copied at create; a line the loop thread writes for a busy
// job comes after the job's lines waiting so far and before its later ones.
TEST_F(Job, PoolLinesArriveInOrderOnTheLoopThreadConcurrent) {
    constexpr int kJobs = 6;
    constexpr int kLines = 200;
    struct Worker {
        int index;
        std::latch *half;     // job 0 counts it down after its first half of lines
        Gate *proceed;        // and waits for it before its second half
        bool finished;
    };
    std::latch half(1);
    Gate proceed;
    std::vector<Worker> workers(kJobs);
    std::vector<TkJob *> jobs(kJobs);
    auto work = [](TkJob *job, void *user) {
        auto *w = static_cast<Worker *>(user);
        for (int i = 0; i < kLines; i++) {
            if (w->index == 0 && i == kLines / 2) {
                w->half->count_down();
                w->proceed->wait();
            }
            // Every fourth line is above the copied level 1 of TK_LOG_LAYER.
            tkJobLog(job, TK_LOG_LAYER, i % 4 == 3 ? 2 : 0, "job %d line %d", w->index, i);
        }
    };
    auto done = [](TkJob *, void *user, int) { static_cast<Worker *>(user)->finished = true; };
    for (int k = 0; k < kJobs; k++) {
        workers[k] = {k, &half, &proceed, false};
        jobs[k] = tkJobCreate(&log, work, done, nullptr, &workers[k]);
        ASSERT_NE(jobs[k], nullptr);
    }
    // Later changes of the channel do not reach the jobs' copies of its log handle.
    const int quiet[TK_LOG_NAMES] = {};
    tkSetLogLevels(&ch, quiet);
    tkSetLogNames(&ch, TK_LOG_LAYER, "XXX");
    strcpy(ch.settings.channelName, "renamed");

    tkJobLog(jobs[0], TK_LOG_LAYER, 0, "before");
    ASSERT_EQ(sinkLines.size(), 1u);  // written at once on the loop thread
    for (TkJob *job : jobs) ASSERT_EQ(tkJobStart(job), TK_JOB_OK);
    half.wait();
    tkJobLog(jobs[0], TK_LOG_LAYER, 0, "from the loop");
    proceed.open();
    runLoopUntil([&] {
        for (const Worker &w : workers)
            if (!w.finished) return false;
        return true;
    });
    tkJobLog(jobs[0], TK_LOG_LAYER, 0, "after");
    for (TkJob *job : jobs) tkJobDestroy(job);

    std::vector<int> next(kJobs, 0);
    std::vector<std::string> job0;
    for (const SinkLine &l : sinkLines) {
        ASSERT_EQ(l.thread, loopThread) << l.text;
        EXPECT_EQ(l.id, "FAX-chan");
        int k, i;
        if (sscanf(l.text.c_str(), "job %d line %d", &k, &i) != 2) {
            job0.push_back(l.text);
            continue;
        }
        ASSERT_TRUE(k >= 0 && k < kJobs) << l.text;
        ASSERT_EQ(i, next[k]) << l.text;
        next[k] = i + (i % 4 == 2 ? 2 : 1);
        // The last line before job 0's pause (99 is filtered out) and the first after it.
        if (k == 0) job0.push_back(i == kLines / 2 - 2 || i == kLines / 2 ? l.text : "");
    }
    for (int k = 0; k < kJobs; k++) EXPECT_EQ(next[k], kLines) << k;
    // Job 0's story: "before", its first half, the loop's line, its second half, "after".
    std::vector<std::string> story;
    for (const std::string &s : job0)
        if (!s.empty()) story.push_back(s);
    const std::vector<std::string> want = {"before", "job 0 line 98", "from the loop", "job 0 line 100", "after"};
    EXPECT_EQ(story, want);
}

// A protocol layer whose instance runs three jobs on its channel; the instance is freed by the
// last job's release, so a channel closed while the jobs run frees nothing a work still uses.
struct JobLayerInstance {
    char name[64];
    TkJob *jobs[3];
    int live;
};
std::latch *layerEntered;
Gate *layerClosed;
int layerReleases;

void *jobLayerAlloc() { return my_calloc(1, sizeof(JobLayerInstance), __func__, __LINE__); }
void jobLayerFree(void *instance) {
    auto *t = static_cast<JobLayerInstance *>(instance);
    if (t->live == 0) {
        my_free(t, __func__, __LINE__);
        return;
    }
    for (TkJob *job : t->jobs) tkJobDestroy(job);
}
void jobLayerRelease(void *user) {
    auto *t = static_cast<JobLayerInstance *>(user);
    layerReleases++;
    if (--t->live == 0) my_free(t, __func__, __LINE__);
}
void jobLayerWork(TkJob *job, void *) {
    layerEntered->count_down();
    for (int i = 0; i < 50; i++) tkJobLog(job, TK_LOG_LAYER, 0, "line %d", i);
    layerClosed->wait();
    tkJobLog(job, TK_LOG_LAYER, 0, "after the close");
}
int jobLayerCmd(void *instance, cJSON *request);
const char *jobLayerGetName(void *instance) { return static_cast<JobLayerInstance *>(instance)->name; }

TkProtocolInterface jobLayer = {
    .name = "JOBT",
    .keyName = "jobId",
    .Alloc = jobLayerAlloc,
    .Free = jobLayerFree,
    .Cmd = jobLayerCmd,
    .GetName = jobLayerGetName,
    .commands = {"jobRun", nullptr},
};

int jobLayerCmd(void *instance, cJSON *request) {
    auto *t = static_cast<JobLayerInstance *>(instance);
    cJSON *jobId = cJSON_GetObjectItem(request, "jobId");
    cJSON *channelName = cJSON_GetObjectItem(request, "channelName");
    snprintf(t->name, sizeof t->name, "%s", jobId->valuestring);
    TkChannel *channel = tkFindChannelByName(channelName->valuestring);
    if (channel == nullptr || tkBeginSession(channel, &jobLayer, t) != 0) return TK_LAYER_FINISHED;
    tkSetLogNames(channel, TK_LOG_LAYER, "JOBT");
    for (TkJob *&job : t->jobs) {
        TkLogHandle log;
        tkLogHandleCopy(&log, channel);
        job = tkJobCreate(&log, jobLayerWork, nullptr, jobLayerRelease, t);
        if (job == nullptr || tkJobStart(job) != TK_JOB_OK) return TK_LAYER_FINISHED;
        t->live++;
    }
    return TK_LAYER_KEEP;
}

// A media driver that moves nothing: the channel only has to open and close.
int fakeHandle;
void *fakeOpen(TkChannel *, const char *, const char *, const char *, int, int, const MediaSettings *, TkPushRxFn,
               TkPullTxFn, TkSeekTxFn, TkLogFn) {
    return &fakeHandle;
}
int fakeCtrl(void *, int, DrvCtlParam *) { return 0; }
int64_t fakeTick(void *, int64_t) { return 0; }
void fakeClose(void *) {}
const TkMediaDriver fakeDriver = {
    .name = "g.711-fake",
    .Open = fakeOpen,
    .Ctrl = fakeCtrl,
    .Tick = fakeTick,
    .Close = fakeClose,
};
const TkMediaDriverEntry fakeDrivers[] = {{.prefix = "g.711-", .driver = &fakeDriver}};

std::vector<std::string> sent;
int captureSend(void *, const char *text) {
    sent.push_back(text);
    return 0;
}

TEST_F(Job, JobsFinishWhileTheChannelClosesConcurrent) {
    ClientIo io;
    memset(&io, 0, sizeof io);
    listInitHead(&io.sessions, nullptr, nullptr, nullptr);
    tkInit(&io, "test", 0, "P9", captureSend, sinkCapture, stopSession);
    tkAddProtocol(&jobLayer);
    tkSetMediaDrivers(fakeDrivers);
    sent.clear();
    layerReleases = 0;
    std::latch entered(3);
    Gate closed;
    layerEntered = &entered;
    layerClosed = &closed;

    ASSERT_EQ(processJsonMsg(&io, R"({"command":"channelOpen","channelName":"jc","mediaDriver":"g.711-fake","timing":"slave"})"), 0);
    ASSERT_EQ(processJsonMsg(&io, R"({"command":"jobRun","jobId":"j1","channelName":"jc"})"), 0);
    ASSERT_EQ(io.sessions.count, 1);
    entered.wait();  // every work runs, logging while the channel goes
    sinkLines.clear();
    ASSERT_EQ(processJsonMsg(&io, R"({"command":"channelClose","channelName":"jc","timing":"slave"})"), 0);
    EXPECT_EQ(tkFindChannelByName("jc"), nullptr);
    EXPECT_EQ(io.sessions.count, 0);
    EXPECT_EQ(layerReleases, 0);
    closed.open();
    runLoopUntil([] { return layerReleases == 3; });

    int workLines = 0, afterClose = 0;
    for (const SinkLine &l : sinkLines) {
        EXPECT_EQ(l.thread, loopThread);
        if (l.id != "JOBT-jc") continue;  // the framework's own lines of the close
        workLines++;
        if (l.text == "after the close") afterClose++;
    }
    EXPECT_EQ(workLines, 3 * 51);
    EXPECT_EQ(afterClose, 3);
    bool closedSent = false;
    for (const std::string &s : sent) closedSent |= s.find("102 channelClosed") != std::string::npos;
    EXPECT_TRUE(closedSent);
    tkSetMediaDrivers({});
    tkInit(nullptr, "test", 0, "P9", nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace tarvik
