// The IVR layer: a job plays a queue of raw A-law files to channel A in 160-byte blocks, keeps
// one to two seconds queued ahead with a one-second refill timer, reports each move to the next
// file and the end of the queue, and fills the time after it with A-law silence until aborted.
// "record" opens a WAV file that receives its header only.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "engine/tk_job.h"
#include "layers/layers.h"
#include "runtime/c_handle.h"
#include "runtime/list.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"
#include "runtime/utf8fs.h"
#include "runtime/wav.h"

namespace tarvik {
namespace {

constexpr int kBlockBytes = 160;           // 20 ms of A-law
constexpr int kFirstBlocks = 100;          // queued when playing starts
constexpr int kRefillBlocks = 50;          // queued at every refill
constexpr int kRefillMs = 1000;
constexpr int kRefillTimer = 0;
constexpr uint8_t kAlawSilence = 0xD5;

enum : int32_t {
    IVR_CMD_PLAY = 0,
    IVR_CMD_RECORD = 1,
    IVR_CMD_ADD_TO_PLAY_QUEUE = 2,
    IVR_CMD_USER_ABORT = 3,
};

enum : int32_t {
    IVR_ST_IDLE = 0,       // no channel bound
    IVR_ST_OPERATING = 1,  // playing (or silent) on channel A
};

struct IvrCommand {
    int32_t commandIndex;
    char command[129];
    char channelNameA[129];
    char channelNameB[129];
    char playFile[4097];
    char recordingFile[4097];
    char jobId[257];
    char cmdId[129];
    int32_t debugModem;
    int32_t debugIvr;
    int32_t debugChannel;
    int32_t debugRTP;
};

struct IvrStatus {
    const char *status;
    const char *errorText;
    char channelNameA[257];
    char channelNameB[257];
    char playFile[4097];
    char recordingFile[4097];
    char startTime[257];
    int32_t duration;
    char cmdId[129];
    char jobId[257];
};

struct IvrPlayItem {
    ListElement link;
    char path[4097];
    FILE *file;  // owned, "rb"
};

struct IvrReader;

struct IvrInstance {
    char jobIdText[257];
    IvrCommand commandRecord;
    IvrStatus statusRecord;
    TkChannel *legA;
    TkChannel *legB;
    char channelNameTextA[257];
    char channelNameTextB[257];
    ListHead playQueue;  // IvrPlayItem, in playing order
    FILE *recordingFile;
    int32_t recordingChannels;
    int32_t recordedSamples;  // never grows: the file keeps its header only
    KitClock clock;
    int32_t state;
    int32_t logLevels[TK_LOG_NAMES];
    TkJob *refillJob;       // reads the refills on the pool; made for the first
    IvrReader *reader;      // the job's record, freed by the job
    int32_t refillPending;  // a refill's read has started and its blocks are not queued yet
};

const TkStructElement commands[] = {
    kitText(&IvrCommand::command, "command", TK_MANDATORY,
            "\"play\", \"record\", \"addToPlayQueue\" or \"userAbort\""),
    kitEnum(&IvrCommand::commandIndex, "command", "play record addToPlayQueue userAbort", nullptr, nullptr),
    kitText(&IvrCommand::channelNameA, "channelNameA", TK_MANDATORY, "the channel played to and recorded from"),
    kitText(&IvrCommand::channelNameB, "channelNameB", TK_MANDATORY,
            "a second channel recorded beside it (may be empty)"),
    kitText(&IvrCommand::playFile, "playFile", TK_MANDATORY, "\"play\", \"addToPlayQueue\": the audio file queued"),
    kitText(&IvrCommand::recordingFile, "recordingFile", TK_MANDATORY, "\"record\": the audio file written"),
    kitText(&IvrCommand::jobId, "jobId", TK_MANDATORY, KIT_DOC_JOB_ID),
    kitText(&IvrCommand::cmdId, "cmdId", TK_OPTIONAL, KIT_DOC_CMD_ID),
    kitInt(&IvrCommand::debugModem, "debugModem", TK_OPTIONAL, KIT_DOC_MODEM_LEVEL),
    kitInt(&IvrCommand::debugIvr, "debugIvr", TK_OPTIONAL, "log level of the IVR layer for this job"),
    kitInt(&IvrCommand::debugChannel, "debugChannel", TK_OPTIONAL, KIT_DOC_CHANNEL_LEVEL),
    kitInt(&IvrCommand::debugRTP, "debugRTP", TK_OPTIONAL, KIT_DOC_RTP_LEVEL),
    TkStructElement{},
};

const TkStructElement status[] = {
    kitTextPtr(&IvrStatus::status, "status", TK_MANDATORY, "what happened (see the list below)"),
    kitTextPtr(&IvrStatus::errorText, "errorText", TK_MANDATORY, KIT_DOC_ERROR_TEXT),
    kitText(&IvrStatus::channelNameA, "channelNameA", TK_MANDATORY, "the first channel"),
    kitText(&IvrStatus::channelNameB, "channelNameB", TK_MANDATORY, "the second channel"),
    kitText(&IvrStatus::playFile, "playFile", TK_MANDATORY, "always empty"),
    kitText(&IvrStatus::recordingFile, "recordingFile", TK_MANDATORY, "always empty"),
    kitText(&IvrStatus::startTime, "startTime", TK_MANDATORY, KIT_DOC_START_TIME),
    kitInt(&IvrStatus::duration, "duration", TK_MANDATORY, KIT_DOC_DURATION),
    kitText(&IvrStatus::cmdId, "cmdId", TK_OPTIONAL, KIT_DOC_STATUS_CMD_ID),
    kitText(&IvrStatus::jobId, "jobId", TK_MANDATORY, KIT_DOC_STATUS_JOB_ID),
    TkStructElement{},
};

const TkNamedTable kTables[] = {
    {"IVR command", commands},
    {"IVR status", status},
    {nullptr, nullptr},
};

// Every status and error text of a job.
#define IVR_TEXTS(XX) \
    XX(kIdle, "100 IDLE") \
    XX(kOperating, "101 OPERATING") \
    XX(kEndOfOperation, "105 END OF OPERATION") \
    XX(kEndOfPlayQueue, "200 END OF PLAY QUEUE") \
    XX(kNextPlayQueueItem, "201 NEXT PLAY QUEUE ITEM") \
    XX(kErrParse, "402 Command parsing error") \
    XX(kErrPlayBack, "could not start play-back") \
    XX(kErrAddFile, "Could not add file")

IVR_TEXTS(TK_TEXT_CONSTANT)

const TkStatusRow kStatusRows[] = {
    {.statuses = {kOperating}, .when = "\"play\" or \"record\" started (a file queued before \"play\" plays first)"},
    {.statuses = {kNextPlayQueueItem, kEndOfPlayQueue},
     .when = "a file ended and another follows / the queue is empty (silence follows until \"userAbort\")"},
    {.statuses = {kIdle}, .when = "\"addToPlayQueue\" took the file; \"userAbort\" before \"play\" (the job ends)"},
    {.statuses = {kEndOfOperation}, .when = "\"userAbort\" while playing; the job ends"},
    {.statuses = {kIdle},
     .errorTexts = {kErrParse, KIT_ERR_NO_CHANNEL, kErrPlayBack, kErrAddFile},
     .when = "a request that does not decode / a channel missing or taken / the file does not open; the job ends",
     .errorJoin = " / "},
    {},
};

const char *const kTexts[] = {IVR_TEXTS(TK_TEXT_LISTED) KIT_ERR_NO_CHANNEL, nullptr};

const TkLayerNotes kNotes = {
    .intro = R"doc(Plays a queue of files to a channel and records one or two channels. "play" and "record" are also
SIPREC commands: a request reaches IVR when it carries "channelNameA".
)doc",
    .statuses = kStatusRows,
    .example = R"doc(> {"command":"channelOpen","cmdId":"1","channelName":"a","timing":"master","mediaDriver":"g.711-loop"}
< {"status":"101 channelOpened","cmdId":"1","channelName":"a","mediaDriver":"g.711-loop","localIp":"IN IP4 127.0.0.1","localPort":2222,"localSdp":"","remoteSdp":"","processId":"P1"}
> {"command":"record","jobId":"i1","channelNameA":"a","channelNameB":"","playFile":"","recordingFile":"greeting.wav","cmdId":"r"}
< {"status":"101 OPERATING","errorText":"","channelNameA":"a","channelNameB":"","playFile":"","recordingFile":"","startTime":"2026-12-15T19:38:25.246588Z","duration":0,"cmdId":"r","jobId":"i1","processId":"P1"}
> {"command":"userAbort","jobId":"i1","channelNameA":"a","channelNameB":"","playFile":"","recordingFile":"","cmdId":"u"}
< {"status":"105 END OF OPERATION","errorText":"","channelNameA":"a","channelNameB":"","playFile":"","recordingFile":"","startTime":"2026-12-15T19:38:25.246588Z","duration":0,"cmdId":"u","jobId":"i1","processId":"P1"}
> {"command":"play","jobId":"i2","channelNameA":"nosuch","channelNameB":"","playFile":"a.al","recordingFile":""}
< {"status":"100 IDLE","errorText":"could not start play-back","channelNameA":"nosuch","channelNameB":"","playFile":"","recordingFile":"","startTime":"","duration":0,"jobId":"i2","processId":"P1"}
)doc",
    .texts = kTexts,
};

void sendIvrStatus(IvrInstance *ivr, const char *statusText, const char *errorText) {
    ivr->statusRecord.duration = kitClockSeconds(&ivr->clock);
    (void)kitSendStatus(ivr->legA, &ivr->statusRecord, status, statusText, errorText, "sendIvrStatus");
}

// ---- The play queue ----

void freePlayItem(IvrPlayItem *item) {
    if (item->file != nullptr) fclose(item->file);
    my_free(item, __func__, __LINE__);
}

void settleRefill(IvrInstance *ivr);

void releasePlayQueue(IvrInstance *ivr) {
    settleRefill(ivr);  // never close a file under a read
    while (auto *item = static_cast<IvrPlayItem *>(listRemoveFirst(&ivr->playQueue))) freePlayItem(item);
}

[[nodiscard]] int addPlayQueueItem(IvrInstance *ivr, const char *path) {
    auto *item = static_cast<IvrPlayItem *>(my_calloc(1, sizeof(IvrPlayItem), __func__, __LINE__));
    if (item == nullptr) return -1;
    strncpy4(item->path, sizeof item->path, path, 0);
    item->file = utf8fopen(item->path, "rb");
    if (item->file == nullptr) {
        tkLog(ivr->legA, TK_LOG_LAYER, 0, "(%s) cannot open '%s'", __func__, item->path);
        freePlayItem(item);
        return -1;
    }
    listInsertAtTail(&ivr->playQueue, item);
    return 0;
}

// ---- Reading the queue's files ----
//
// The refill timer's blocks are read on the loop's worker pool and queued when the read
// completes. Whatever else reaches the job first waits for a read still running and queues its
// blocks (settleRefill), so that blocks and statuses keep the order of a read made at the
// timer. The first blocks of a play and the refill after an underrun are wanted at once: they
// are read on the loop thread.

// What a read of the queue's files gave, block by block.
struct IvrBlocks {
    int32_t count;
    int32_t got[kFirstBlocks];    // file bytes in the block; the rest is silence
    int32_t ended[kFirstBlocks];  // files that ended while the block was read
    uint8_t bytes[kFirstBlocks][kBlockBytes];
};

// A read on the pool: the loop thread fills in where it starts, the work reads, and the loop
// thread takes the blocks once `reading` is clear. Freed by the job's release.
struct IvrReader {
    IvrInstance *owner;  // loop thread only
    IvrPlayItem *first;  // the queue's head when the read starts
    std::mutex lock;
    std::condition_variable doneReading;
    bool reading = false;  // under lock: the work still reads the files
    IvrBlocks blocks;
};

// Reads `count` blocks from the files from `item` on, in order, and unlinks none: each file that
// ends is counted in the block in which its end was found. Touches the items and their files only.
void readPlayQueue(IvrPlayItem *item, IvrBlocks *out, int count) {
    out->count = count;
    for (int b = 0; b < count; b++) {
        int got = 0, ended = 0;
        while (item != nullptr) {
            got += wavReadData(item->file, out->bytes[b] + got, kBlockBytes - got);
            if (got >= kBlockBytes) break;
            ended++;
            item = static_cast<IvrPlayItem *>(listGetNext(item));
        }
        out->got[b] = got;
        out->ended[b] = ended;
    }
}

// Queues the blocks on channel A. The files that ended leave the queue, each end announced
// before the block it ended in.
void queueBlocks(IvrInstance *ivr, const IvrBlocks *blocks) {
    for (int b = 0; b < blocks->count; b++) {
        for (int e = 0; e < blocks->ended[b]; e++) {
            freePlayItem(static_cast<IvrPlayItem *>(listRemoveFirst(&ivr->playQueue)));
            if (listGetFirst(&ivr->playQueue) != nullptr)
                sendIvrStatus(ivr, kNextPlayQueueItem, "");
            else
                sendIvrStatus(ivr, kEndOfPlayQueue, "");
        }
        TkDataBuffer *buffer = tkDataBufferAlloc(kBlockBytes);
        if (buffer == nullptr) continue;
        const int got = blocks->got[b];
        uint8_t *block = tkDataBufferGetWrAddress(buffer, nullptr);
        memcpy(block, blocks->bytes[b], got);
        // What no file fills is silence, also the rest of a block in which the queue ran out.
        memset(block + got, kAlawSilence, kBlockBytes - got);
        tkDataBufferAddBufferFill(buffer, kBlockBytes);
        tkDataBufferSetMode(buffer, TKM_RTP + 4);
        tkDataBufferSetFlags(buffer, got == kBlockBytes ? 0 : TKF_END_OF_MODE);
        tkEnqueueTxData(ivr->legA, buffer);
    }
}

void playBlocksNow(IvrInstance *ivr, int count) {
    IvrBlocks blocks;
    readPlayQueue(static_cast<IvrPlayItem *>(listGetFirst(&ivr->playQueue)), &blocks, count);
    queueBlocks(ivr, &blocks);
}

// Waits for a read still running and queues its blocks.
void settleRefill(IvrInstance *ivr) {
    if (!ivr->refillPending) return;
    IvrReader *r = ivr->reader;
    {
        std::unique_lock<std::mutex> hold(r->lock);
        r->doneReading.wait(hold, [r] { return !r->reading; });
    }
    ivr->refillPending = 0;
    queueBlocks(ivr, &r->blocks);
}

void refillWork(TkJob *, void *user) {
    auto *r = static_cast<IvrReader *>(user);
    readPlayQueue(r->first, &r->blocks, kRefillBlocks);
    std::lock_guard<std::mutex> hold(r->lock);
    r->reading = false;
    r->doneReading.notify_all();
}

// Not called once the job is destroyed, and the owner destroys it only after settling.
void refillDone(TkJob *, void *user, int status) {
    auto *r = static_cast<IvrReader *>(user);
    if (status != 0) {
        // The work never ran: the read is made here.
        readPlayQueue(r->first, &r->blocks, kRefillBlocks);
        std::lock_guard<std::mutex> hold(r->lock);
        r->reading = false;
    }
    settleRefill(r->owner);
}

void releaseReader(void *user) { delete static_cast<IvrReader *>(user); }

// Starts the refill's read on the pool: false when it cannot start (no memory, or the last read's
// completion has not run yet), and the caller reads on the loop thread.
bool startRefill(IvrInstance *ivr) {
    if (ivr->refillJob == nullptr) {
        auto *r = new (std::nothrow) IvrReader;
        if (r == nullptr) return false;
        r->owner = ivr;
        ivr->refillJob = tkJobCreate(nullptr, refillWork, refillDone, releaseReader, r);
        if (ivr->refillJob == nullptr) {
            delete r;
            return false;
        }
        ivr->reader = r;
    }
    if (tkJobBusy(ivr->refillJob)) return false;
    IvrReader *r = ivr->reader;
    r->first = static_cast<IvrPlayItem *>(listGetFirst(&ivr->playQueue));
    {
        std::lock_guard<std::mutex> hold(r->lock);
        r->reading = true;
    }
    if (tkJobStart(ivr->refillJob) != TK_JOB_OK) {
        std::lock_guard<std::mutex> hold(r->lock);
        r->reading = false;
        return false;
    }
    ivr->refillPending = 1;
    return true;
}

// The first blocks of a play, or a refill; the refill timer starts over.
void continuePlaying(IvrInstance *ivr, int blocks, bool onPool) {
    if (!onPool || !startRefill(ivr)) playBlocksNow(ivr, blocks);
    tkStartTimer(ivr->legA, kRefillMs, kRefillTimer);
}

// ---- The recording file ----

[[nodiscard]] int openRecordingFile(IvrInstance *ivr) {
    const IvrCommand &cmd = ivr->commandRecord;
    // Never through a symbolic link at the name: the link's target would be overwritten.
    FileHandle file(utf8fopen_regular(cmd.recordingFile, O_WRONLY | O_CREAT | O_TRUNC, "wb"));
    if (!file) {
        if (cmd.recordingFile[0] != '\0')
            tkLog(ivr->legA, TK_LOG_LAYER, 0, "(%s) cannot open '%s' for writing: %s", __func__, cmd.recordingFile,
                  strerror(errno));
        return -1;
    }
    ivr->recordingChannels = cmd.channelNameB[0] != '\0' ? 2 : 1;
    ivr->recordedSamples = 0;
    if (wavWriteHeader(file.get(), WAV_ENCODING_ALAW, ivr->recordingChannels, 0) < 0) return -1;
    ivr->recordingFile = file.release();
    return 0;
}

void closeRecordingFile(IvrInstance *ivr) {
    if (ivr->recordingFile == nullptr) return;
    FileHandle file(ivr->recordingFile);
    ivr->recordingFile = nullptr;
    // A header that cannot be updated keeps the one written at the open, which is as true.
    (void)wavUpdateHeader(file.get(), WAV_ENCODING_ALAW, ivr->recordingChannels,
                          static_cast<uint32_t>(ivr->recordedSamples));
}

// ---- The job ----

void endBindings(IvrInstance *ivr) {
    if (ivr->legA != nullptr) {
        tkStopTimer(ivr->legA, kRefillTimer);
        tkEndSession(ivr->legA, ivr);
    }
    if (ivr->legB != nullptr) tkEndSession(ivr->legB, ivr);
    ivr->legA = ivr->legB = nullptr;
}

int cleanup(IvrInstance *ivr) {
    endBindings(ivr);
    closeRecordingFile(ivr);
    releasePlayQueue(ivr);
    return TK_LAYER_FINISHED;
}

int prepareChannel(IvrInstance *ivr) {
    const IvrCommand &cmd = ivr->commandRecord;
    strncpy4(ivr->jobIdText, sizeof ivr->jobIdText, cmd.jobId, 0);
    strncpy4(ivr->channelNameTextA, sizeof ivr->channelNameTextA, cmd.channelNameA, 0);
    strncpy4(ivr->channelNameTextB, sizeof ivr->channelNameTextB, cmd.channelNameB, 0);
    const bool wantsB = cmd.channelNameB[0] != '\0';
    TkChannel *a = kitFindChannel(cmd.channelNameA, 0, KIT_CHANNEL_FREE);
    TkChannel *b = a != nullptr && wantsB ? kitFindChannel(cmd.channelNameB, 0, KIT_CHANNEL_FREE) : nullptr;
    if (a != nullptr && (!wantsB || (b != nullptr && b != a)) &&
        kitBindChannel(a, &ivrInterface, ivr, ivr->logLevels, "IVR") == 0) {
        ivr->legA = a;
        if (wantsB && kitBindChannel(b, &ivrInterface, ivr, ivr->logLevels, "IVR") == 0) ivr->legB = b;
    }
    if (ivr->legA == nullptr || (wantsB && ivr->legB == nullptr)) {
        sendIvrStatus(ivr, kIdle, KIT_ERR_NO_CHANNEL);
        endBindings(ivr);
        return TK_LAYER_FINISHED;
    }
    kitClockStart(&ivr->clock, ivr->statusRecord.startTime, sizeof ivr->statusRecord.startTime);
    return TK_LAYER_KEEP;
}

// A play or record while operating starts over on the channels the job holds: ending their
// sessions would mark them ended, and an ended channel takes no job again.
bool holdsChannelsOf(const IvrInstance *ivr, const IvrCommand &cmd) {
    return ivr->legA != nullptr && strcmp(ivr->channelNameTextA, cmd.channelNameA) == 0 &&
           strcmp(ivr->channelNameTextB, cmd.channelNameB) == 0;
}

int playOrRecord(IvrInstance *ivr, bool isRecord) {
    const IvrCommand &cmd = ivr->commandRecord;
    const bool inPlace = ivr->state == IVR_ST_OPERATING && holdsChannelsOf(ivr, cmd);
    if (inPlace) {
        tkStopTimer(ivr->legA, kRefillTimer);
        tkFlushTxData(ivr->legA);
        closeRecordingFile(ivr);
        releasePlayQueue(ivr);
        strncpy4(ivr->jobIdText, sizeof ivr->jobIdText, cmd.jobId, 0);
        kitClockStart(&ivr->clock, ivr->statusRecord.startTime, sizeof ivr->statusRecord.startTime);
    } else if (ivr->state == IVR_ST_OPERATING) {
        cleanup(ivr);
    }
    // The files open before a channel is bound: a job that cannot start leaves its channels free.
    if (addPlayQueueItem(ivr, cmd.playFile) != 0 && !isRecord) return TK_LAYER_FINISHED;
    if (openRecordingFile(ivr) != 0 && isRecord) return TK_LAYER_FINISHED;
    if (!inPlace && prepareChannel(ivr) != TK_LAYER_KEEP) return TK_LAYER_FINISHED;
    continuePlaying(ivr, kFirstBlocks, false);
    tkSetRxMode(ivr->legA, TKM_DTMF, 0);
    if (ivr->legB != nullptr) tkSetRxMode(ivr->legB, TKM_DTMF, 0);
    return TK_LAYER_KEEP;
}

int ivrSM(IvrInstance *ivr, int event) {
    int result = TK_LAYER_FINISHED;
    switch (event) {
    case IVR_CMD_PLAY:
    case IVR_CMD_RECORD:
        if (playOrRecord(ivr, event == IVR_CMD_RECORD) == TK_LAYER_KEEP) {
            sendIvrStatus(ivr, kOperating, "");
            ivr->state = IVR_ST_OPERATING;
            result = TK_LAYER_KEEP;
        } else {
            sendIvrStatus(ivr, kIdle, kErrPlayBack);
        }
        break;
    case IVR_CMD_ADD_TO_PLAY_QUEUE:
        if (addPlayQueueItem(ivr, ivr->commandRecord.playFile) == 0) {
            sendIvrStatus(ivr, kIdle, "");
            result = TK_LAYER_KEEP;
        } else {
            sendIvrStatus(ivr, kIdle, kErrAddFile);
        }
        break;
    case IVR_CMD_USER_ABORT:
        if (ivr->state == IVR_ST_OPERATING) {
            tkLog(ivr->legA, TK_LOG_LAYER, 1, "Command User abort");
            sendIvrStatus(ivr, kEndOfOperation, "");
            ivr->state = IVR_ST_IDLE;
        } else {
            sendIvrStatus(ivr, kIdle, "");
        }
        break;
    case TK_EVENT_TIMER_BASE + kRefillTimer:
        if (ivr->state != IVR_ST_OPERATING) break;
        continuePlaying(ivr, kRefillBlocks, true);
        result = TK_LAYER_KEEP;
        break;
    case TK_EVENT_TX_BASE + static_cast<int>(TKTE_TX_UNDERRUN):
        // The queue ran dry before the refill: fill it again rather than end the announcement.
        if (ivr->state != IVR_ST_OPERATING) break;
        continuePlaying(ivr, kRefillBlocks, false);
        result = TK_LAYER_KEEP;
        break;
    default:
        // What the channels receive (audio, digits) leaves a running job alone.
        if (ivr->state == IVR_ST_OPERATING && event >= TK_EVENT_RX_BASE && event < TK_EVENT_TIMER_BASE)
            result = TK_LAYER_KEEP;
        break;
    }
    if (result != TK_LAYER_KEEP) cleanup(ivr);
    return result;
}

void *ivrAlloc() {
    auto *ivr = static_cast<IvrInstance *>(my_calloc(1, sizeof(IvrInstance), __func__, __LINE__));
    if (ivr != nullptr) listInitHead(&ivr->playQueue, nullptr, nullptr, nullptr);
    return ivr;
}

void ivrFree(void *instance) {
    auto *ivr = static_cast<IvrInstance *>(instance);
    if (ivr == nullptr) return;
    settleRefill(ivr);
    cleanup(ivr);
    // The read has settled: the job's work no longer touches the queue, only its own record.
    tkJobDestroy(ivr->refillJob);
    my_free(ivr, __func__, __LINE__);
}

int ivrCmd(void *instance, cJSON *request) {
    auto *ivr = static_cast<IvrInstance *>(instance);
    settleRefill(ivr);
    IvrCommand &cmd = ivr->commandRecord;
    if (tkJsonToStruct(&cmd, commands, request, 1, tkLog, ivr->legA) != TK_JSON_OK) {
        // The answer names what the request named, so the sender can tell which one failed.
        IvrStatus &st = ivr->statusRecord;
        tkRequestCopyText(request, "channelNameA", st.channelNameA, sizeof st.channelNameA);
        tkRequestCopyText(request, "channelNameB", st.channelNameB, sizeof st.channelNameB);
        tkRequestCopyText(request, "cmdId", st.cmdId, sizeof st.cmdId);
        tkRequestCopyText(request, "jobId", st.jobId, sizeof st.jobId);
        sendIvrStatus(ivr, kIdle, kErrParse);
        return TK_LAYER_FINISHED;
    }
    IvrStatus &st = ivr->statusRecord;
    strncpy4(st.channelNameA, sizeof st.channelNameA, cmd.channelNameA, 0);
    strncpy4(st.channelNameB, sizeof st.channelNameB, cmd.channelNameB, 0);
    strncpy4(st.cmdId, sizeof st.cmdId, cmd.cmdId, 0);
    strncpy4(st.jobId, sizeof st.jobId, cmd.jobId, 0);
    if (kitTakeLogLevels(ivr->logLevels, cmd.debugRTP, cmd.debugModem, cmd.debugChannel, cmd.debugIvr) &&
        ivr->legA != nullptr)
        tkSetLogLevels(ivr->legA, ivr->logLevels);
    // A file queued before "play" must find its job again: the job takes its name at once.
    if (cmd.commandIndex == IVR_CMD_ADD_TO_PLAY_QUEUE && ivr->jobIdText[0] == '\0')
        strncpy4(ivr->jobIdText, sizeof ivr->jobIdText, cmd.jobId, 0);
    return ivrSM(ivr, cmd.commandIndex);
}

int ivrTxMdmEvent(void *instance, TkChannel *channel, int event) {
    settleRefill(static_cast<IvrInstance *>(instance));
    if (event == TKTE_TX_PULL) return TK_LAYER_KEEP;
    tkLog(channel, TK_LOG_LAYER, 2, "TxMdmEvent UNDERRUN");
    return ivrSM(static_cast<IvrInstance *>(instance), TK_EVENT_TX_BASE + event);
}

int ivrRxMdmEvent(void *instance, TkChannel *channel, uint64_t event, TkDataBuffer *buffer) {
    kitLogRxEvent(channel, event, buffer);
    int r = ivrSM(static_cast<IvrInstance *>(instance), tkRxEventNumber(event));
    tkDataBufferFree(buffer);
    return r;
}

int ivrTimerEvent(void *instance, TkChannel *channel, int timerId) {
    settleRefill(static_cast<IvrInstance *>(instance));
    tkLog(channel, TK_LOG_LAYER, 1, "Timeout timer T%d", timerId);
    return ivrSM(static_cast<IvrInstance *>(instance), TK_EVENT_TIMER_BASE + timerId);
}

const char *ivrGetName(void *instance) { return static_cast<IvrInstance *>(instance)->jobIdText; }

// "play" and "record" are also SIPREC's: an IVR request names channel A.
int ivrAccepts(const cJSON *request) { return cJSON_GetObjectItem(request, "channelNameA") != nullptr; }

}  // namespace

TkProtocolInterface ivrInterface = {
    .name = "IVR",
    .keyName = "jobId",
    .Alloc = ivrAlloc,
    .Free = ivrFree,
    .Cmd = ivrCmd,
    .TxMdmEvent = ivrTxMdmEvent,
    .RxMdmEvent = ivrRxMdmEvent,
    .TimerEvent = ivrTimerEvent,
    .GetName = ivrGetName,
    .commands = {"play", "record", "addToPlayQueue", "userAbort", nullptr},
    .Accepts = ivrAccepts,
    .tables = kTables,
    .notes = &kNotes,
};

}  // namespace tarvik
