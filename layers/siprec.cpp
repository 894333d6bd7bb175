// The SIPREC layer: a job binds the inbound and (optionally) the outbound channel of a call,
// queues what each leg receives, renders both into stereo A-law frames, and writes them to a
// two-channel WAV file while recording and plays them on the local audio output while playing.
// Recording and playing are switched independently; "truncate" restarts the recording.
//
// The audio output calls back on its own thread and takes frames out of the job's AudioMix
// (handing them to the recording too); so every touch of the mix, the frames waiting for the
// recording file and their count holds the mix's lock, and the output is closed with that lock
// released. The waiting frames are written on the loop's worker pool (SipRecWriter); the loop
// thread touches the file itself only once the last write has returned.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "engine/tk_job.h"
#include "layers/audio_out.h"
#include "layers/audio_queue.h"
#include "layers/layers.h"
#include "runtime/c_handle.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"
#include "runtime/utf8fs.h"
#include "runtime/wav.h"

namespace tarvik {
namespace {

constexpr int kRecordingChannels = 2;  // every frame holds both legs, a missing leg as silence
constexpr int kPrimeFrames = 320;

enum : int32_t {
    SIPREC_CMD_SELECT_CHANNELS = 0,
    SIPREC_CMD_PLAY = 1,
    SIPREC_CMD_RECORD = 2,
    SIPREC_CMD_STOP_PLAYING = 3,
    SIPREC_CMD_STOP_RECORDING = 4,
    SIPREC_CMD_TRUNCATE = 5,
    SIPREC_CMD_USER_ABORT = 6,
};

enum : int32_t {
    SIPREC_ST_IDLE = 0,         // no channel bound
    SIPREC_ST_CONNECTED = 1,    // legs bound, neither recording nor playing
    SIPREC_ST_PLAYING = 2,
    SIPREC_ST_RECORDING = 3,
    SIPREC_ST_PLAYCORDING = 4,  // playing and recording
    SIPREC_ST_ENDED = 5,        // the job ends after its "100 IDLE"
};

// Every status and error text of a job.
#define SIPREC_TEXTS(XX) \
    XX(kIdle, "100 IDLE") \
    XX(kConnected, "200 CONNECTED") \
    XX(kPlaying, "201 PLAYING") \
    XX(kRecording, "202 RECORDING") \
    XX(kPlaycording, "203 PLAYCORDING") \
    XX(kTruncated, "204 TRUNCATED") \
    XX(kErrParse, "402 Command parsing error") \
    XX(kErrOpenRecording, "Could not open recording file") \
    XX(kErrOpenAudio, "Could not open audio device") \
    XX(kErrTruncate, "Could not truncate recording file")

SIPREC_TEXTS(TK_TEXT_CONSTANT)

// Every command is answered with the state it leaves.
const char *const kStateStatus[] = {nullptr, kConnected, kPlaying, kRecording, kPlaycording, kIdle};

struct SipRecCommand {
    int32_t commandIndex;
    char command[129];
    char inboundChannelName[129];
    char outboundChannelName[129];
    char recordingFile[4097];
    char audioSink[4097];
    char jobId[257];
    char cmdId[129];
    int32_t debugModem;
    int32_t debugSipRec;
    int32_t debugChannel;
    int32_t debugRTP;
};

struct SipRecStatus {
    const char *status;
    const char *errorText;
    char inboundChannelName[257];
    char outboundChannelName[257];
    char recordingFile[4097];
    char audioSink[4097];
    char startTime[257];
    int32_t duration;
    char jobId[257];
    char cmdId[129];
};

struct SipRecWriter;

struct SipRecInstance {
    char jobIdText[257];
    SipRecCommand commandRecord;
    SipRecStatus statusRecord;
    FILE *recordingFile;  // the mix records into it while it is open
    TkJob *writeJob;      // writes the recorded frames on the pool; made for the first recording
    SipRecWriter *writer;  // the job's record, freed by the job
    int32_t logLevels[TK_LOG_NAMES];
    KitClock clock;
    int32_t state;
    AudioOut *audioStream;
    const char *errorText;  // of the command being handled, for its status; empty when it went well
    AudioMix mix;           // the legs' queues and the rendered frames, with the lock
};

const TkStructElement commands[] = {
    kitText(&SipRecCommand::command, "command", TK_MANDATORY,
            "\"selectChannels\", \"play\", \"record\", \"stopPlaying\", \"stopRecording\", \"truncate\" or "
            "\"sipRecUserAbort\""),
    kitEnum(&SipRecCommand::commandIndex, "command",
            "selectChannels play record stopPlaying stopRecording truncate sipRecUserAbort", nullptr, nullptr),
    kitText(&SipRecCommand::inboundChannelName, "inboundChannelName", TK_MANDATORY, "the inbound leg's channel"),
    kitText(&SipRecCommand::outboundChannelName, "outboundChannelName", TK_MANDATORY,
            "the outbound leg's channel (may be empty)"),
    kitText(&SipRecCommand::recordingFile, "recordingFile", TK_MANDATORY, "the recording: a two-channel A-law file"),
    kitText(&SipRecCommand::audioSink, "audioSink", TK_MANDATORY, "not used"),
    kitText(&SipRecCommand::jobId, "jobId", TK_MANDATORY, KIT_DOC_JOB_ID),
    kitText(&SipRecCommand::cmdId, "cmdId", TK_OPTIONAL, KIT_DOC_CMD_ID),
    kitInt(&SipRecCommand::debugModem, "debugModem", TK_OPTIONAL, KIT_DOC_MODEM_LEVEL),
    kitInt(&SipRecCommand::debugSipRec, "debugSipRec", TK_OPTIONAL, "log level of the SIPREC layer for this job"),
    kitInt(&SipRecCommand::debugChannel, "debugChannel", TK_OPTIONAL, KIT_DOC_CHANNEL_LEVEL),
    kitInt(&SipRecCommand::debugRTP, "debugRTP", TK_OPTIONAL, KIT_DOC_RTP_LEVEL),
    TkStructElement{},
};

const TkStructElement status[] = {
    kitTextPtr(&SipRecStatus::status, "status", TK_MANDATORY, "the job's state (see the list below)"),
    kitTextPtr(&SipRecStatus::errorText, "errorText", TK_MANDATORY, KIT_DOC_ERROR_TEXT),
    kitText(&SipRecStatus::inboundChannelName, "inboundChannelName", TK_MANDATORY, "the inbound channel"),
    kitText(&SipRecStatus::outboundChannelName, "outboundChannelName", TK_MANDATORY, "the outbound channel"),
    kitText(&SipRecStatus::recordingFile, "recordingFile", TK_MANDATORY, "always empty"),
    kitText(&SipRecStatus::audioSink, "audioSink", TK_MANDATORY, "always empty"),
    kitText(&SipRecStatus::startTime, "startTime", TK_MANDATORY, KIT_DOC_START_TIME),
    kitInt(&SipRecStatus::duration, "duration", TK_MANDATORY, KIT_DOC_DURATION),
    kitText(&SipRecStatus::jobId, "jobId", TK_MANDATORY, KIT_DOC_STATUS_JOB_ID),
    kitText(&SipRecStatus::cmdId, "cmdId", TK_MANDATORY, KIT_DOC_STATUS_CMD_ID),
    TkStructElement{},
};

const TkNamedTable kTables[] = {
    {"SIPREC command", commands},
    {"SIPREC status", status},
    {nullptr, nullptr},
};

const TkStatusRow kStatusRows[] = {
    {.statuses = {kConnected, kPlaying, kRecording, kPlaycording}, .when = "the state after the command"},
    {.statuses = {kTruncated}, .when = "\"truncate\", before the state's status"},
    {.statuses = {kIdle}, .when = "\"sipRecUserAbort\"; the job ends"},
    {.statuses = {kConnected, kPlaying, kRecording, kPlaycording},
     .errorTexts = {kErrOpenRecording, kErrOpenAudio, kErrTruncate},
     .when = "the state stays as it was: the recording file cannot be opened or is of another format than "
             "two-channel A-law / the audio output cannot be opened / \"truncate\" failed",
     .errorJoin = " / "},
    {.statuses = {kIdle},
     .errorTexts = {kErrParse, KIT_ERR_NO_CHANNEL},
     .when = "a request that does not decode / a channel missing or taken; the job ends",
     .errorJoin = " / "},
    {},
};

const char *const kTexts[] = {SIPREC_TEXTS(TK_TEXT_LISTED) KIT_ERR_NO_CHANNEL, nullptr};

const TkLayerNotes kNotes = {
    .intro = R"doc(Records the two legs of a call into one two-channel A-law file and plays to them. Every command is
answered with the job's state.
)doc",
    .statuses = kStatusRows,
    .example = R"doc(> {"command":"channelOpen","cmdId":"1","channelName":"in","timing":"master","mediaDriver":"g.711-loop"}
< {"status":"101 channelOpened","cmdId":"1","channelName":"in","mediaDriver":"g.711-loop","localIp":"IN IP4 127.0.0.1","localPort":2222,"localSdp":"","remoteSdp":"","processId":"P1"}
> {"command":"channelOpen","cmdId":"2","channelName":"out","timing":"master","mediaDriver":"g.711-loop"}
< {"status":"101 channelOpened","cmdId":"2","channelName":"out","mediaDriver":"g.711-loop","localIp":"IN IP4 127.0.0.1","localPort":2222,"localSdp":"","remoteSdp":"","processId":"P1"}
> {"command":"selectChannels","jobId":"r1","inboundChannelName":"in","outboundChannelName":"out","recordingFile":"","audioSink":"","cmdId":"s1"}
< {"status":"200 CONNECTED","errorText":"","inboundChannelName":"in","outboundChannelName":"out","recordingFile":"","audioSink":"","startTime":"2026-12-15T19:38:25.246588Z","duration":0,"jobId":"r1","cmdId":"s1","processId":"P1"}
> {"command":"record","jobId":"r1","inboundChannelName":"in","outboundChannelName":"out","recordingFile":"call.wav","audioSink":"","cmdId":"s2"}
< {"status":"202 RECORDING","errorText":"","inboundChannelName":"in","outboundChannelName":"out","recordingFile":"","audioSink":"","startTime":"2026-12-15T19:38:25.246588Z","duration":0,"jobId":"r1","cmdId":"s2","processId":"P1"}
> {"command":"stopRecording","jobId":"r1","inboundChannelName":"in","outboundChannelName":"out","recordingFile":"call.wav","audioSink":"","cmdId":"s3"}
< {"status":"200 CONNECTED","errorText":"","inboundChannelName":"in","outboundChannelName":"out","recordingFile":"","audioSink":"","startTime":"2026-12-15T19:38:25.246588Z","duration":0,"jobId":"r1","cmdId":"s3","processId":"P1"}
> {"command":"sipRecUserAbort","jobId":"r1","inboundChannelName":"in","outboundChannelName":"out","recordingFile":"call.wav","audioSink":"","cmdId":"s4"}
< {"status":"100 IDLE","errorText":"","inboundChannelName":"in","outboundChannelName":"out","recordingFile":"","audioSink":"","startTime":"2026-12-15T19:38:25.246588Z","duration":0,"jobId":"r1","cmdId":"s4","processId":"P1"}
> {"command":"selectChannels","jobId":"r2","inboundChannelName":"nosuch","outboundChannelName":"","recordingFile":"","audioSink":""}
< {"status":"100 IDLE","errorText":"400 Cannot create channel","inboundChannelName":"nosuch","outboundChannelName":"","recordingFile":"","audioSink":"","startTime":"","duration":0,"jobId":"r2","cmdId":"","processId":"P1"}
)doc",
    .texts = kTexts,
};

TkChannel *inboundChannel(SipRecInstance *s) { return s->mix.inbound.channel; }

void sendSipRecStatus(SipRecInstance *s, const char *statusText, const char *errorText) {
    s->statusRecord.duration = kitClockSeconds(&s->clock);
    (void)kitSendStatus(inboundChannel(s), &s->statusRecord, status, statusText, errorText, "sendSipRecStatus");
}

// ---- Writing the recording ----
//
// Frames for the recording wait in the writer's `pending`, appended by whichever thread takes
// them out of the mix. The loop thread hands what waits to the pool job, which writes it behind
// what it wrote before (startWrite, after each received block); before the loop thread touches
// the file itself (truncate, close) it waits for a write still running and writes the rest
// (settleWrites), so the file holds the frames in the order they left the mix.

// Shared with the pool job; freed by the job's release.
struct SipRecWriter {
    std::vector<uint8_t> pending;  // under the mix's lock: frames not handed to the work yet
    FILE *file = nullptr;          // lent to the work while it writes
    std::vector<uint8_t> bytes;    // what the work writes; the loop thread's again once it is done
    std::mutex lock;
    std::condition_variable doneWriting;
    bool writing = false;  // under lock: the work still writes
};

// The mix's recorder: with the mix's lock held, on the thread that takes the frames out.
void recordFrames(void *user, const uint8_t *frames, int bytes) {
    auto *w = static_cast<SipRecWriter *>(user);
    w->pending.insert(w->pending.end(), frames, frames + bytes);
}

// Writes the frames behind what the file holds and empties them. A short write shows in the data
// size, which the header takes from the file.
void writeFrames(FILE *file, std::vector<uint8_t> &frames) {
    (void)wavWriteData(file, frames.data(), static_cast<int>(frames.size()));
    frames.clear();
}

void writeWork(TkJob *, void *user) {
    auto *w = static_cast<SipRecWriter *>(user);
    writeFrames(w->file, w->bytes);
    std::lock_guard<std::mutex> hold(w->lock);
    w->writing = false;
    w->doneWriting.notify_all();
}

void releaseWriter(void *user) { delete static_cast<SipRecWriter *>(user); }

// Hands the frames waiting to the pool job, unless its last write has not completed yet.
void startWrite(SipRecInstance *s) {
    SipRecWriter *w = s->writer;
    if (s->recordingFile == nullptr || w == nullptr || tkJobBusy(s->writeJob)) return;
    {
        AudioMixLock hold(&s->mix.lock);
        if (w->pending.empty()) return;
        w->bytes.swap(w->pending);
    }
    w->file = s->recordingFile;
    {
        std::lock_guard<std::mutex> hold(w->lock);
        w->writing = true;
    }
    if (tkJobStart(s->writeJob) == TK_JOB_OK) return;
    writeFrames(w->file, w->bytes);  // not queued: written here instead
    std::lock_guard<std::mutex> hold(w->lock);
    w->writing = false;
}

// Waits for a write still running and writes what waits: the file is the loop thread's again.
// The caller holds the mix's lock, so that nothing is recorded meanwhile.
void settleWrites(SipRecInstance *s) {
    SipRecWriter *w = s->writer;
    if (s->recordingFile == nullptr || w == nullptr) return;
    {
        std::unique_lock<std::mutex> hold(w->lock);
        w->doneWriting.wait(hold, [w] { return !w->writing; });
    }
    writeFrames(s->recordingFile, w->pending);
}

// ---- The recording file ----

// The job records into file from here on, behind `samples` samples: 0, or -1 (the file is closed)
// when there is no memory for the writer.
int takeRecordingFile(SipRecInstance *s, FileHandle file, int32_t samples) {
    if (s->writer == nullptr) {
        auto *w = new (std::nothrow) SipRecWriter;
        if (w == nullptr) return -1;
        s->writeJob = tkJobCreate(nullptr, writeWork, nullptr, releaseWriter, w);
        if (s->writeJob == nullptr) {
            delete w;
            return -1;
        }
        s->writer = w;
    }
    s->recordingFile = file.release();
    AudioMixLock hold(&s->mix.lock);
    s->mix.record = recordFrames;
    s->mix.recordUser = s->writer;
    s->mix.recordedSamples = samples;
    return 0;
}

// An existing file is continued behind its audio when it is an A-law WAV of two channels: 0,
// or -1 when it is of another kind (it is left alone), 1 when there is nothing to continue.
// Both opens take only a regular file at the name itself: through a symbolic link there the
// recording would write into the link's target.
int wavAppend(SipRecInstance *s, const char *path) {
    FileHandle file(utf8fopen_regular(path, O_RDWR, "r+b"));
    struct stat info {};
    if (!file && errno == ENOENT) return 1;
    if (!file || fstat(fileno(file.get()), &info) != 0) {
        tkLog(inboundChannel(s), TK_LOG_LAYER, 0, "(%s) cannot open '%s' for writing: %s", __func__, path,
              strerror(errno));
        return -1;
    }
    if (info.st_size == 0) return 1;
    // The format chunk begins with the format tag and the channel count (16 bits each).
    uint8_t format[4] = {};
    bool alawStereo = wavSeekToChunk(file.get(), "fmt ") >= 4 && fread(format, 1, 4, file.get()) == 4 &&
                      format[0] == 6 && format[1] == 0 && format[2] == kRecordingChannels && format[3] == 0;
    int size = alawStereo ? wavSeekToChunk(file.get(), "data") : -1;
    if (size < 0) {
        tkLog(inboundChannel(s), TK_LOG_LAYER, 0, "(%s) '%s' is no two-channel A-law WAV file", __func__, path);
        return -1;
    }
    // The data chunk reaches to the end of the file when its header was never updated.
    long start = ftell(file.get());
    long end = (fseek(file.get(), 0, SEEK_END) == 0) ? ftell(file.get()) : -1;
    long length = end < start ? size : std::min<long>(end - start, size > 0 ? size : end - start);
    length &= ~1L;
    if (start < 0 || fseek(file.get(), start + length, SEEK_SET) != 0) return -1;
    return takeRecordingFile(s, std::move(file), static_cast<int32_t>(length / kRecordingChannels));
}

int wavCreate(SipRecInstance *s, const char *path) {
    FileHandle file(utf8fopen_regular(path, O_RDWR | O_CREAT | O_TRUNC, "w+b"));
    if (!file) {
        tkLog(inboundChannel(s), TK_LOG_LAYER, 0, "(%s) cannot open '%s' for writing: %s", __func__, path,
              strerror(errno));
        return -1;
    }
    if (wavWriteHeader(file.get(), WAV_ENCODING_ALAW, kRecordingChannels, 0) < 0 || fflush(file.get()) != 0) return -1;
    return takeRecordingFile(s, std::move(file), 0);
}

[[nodiscard]] int openRecordingFile(SipRecInstance *s) {
    if (s->recordingFile != nullptr) return 0;
    const char *path = s->commandRecord.recordingFile;
    int r = wavAppend(s, path);
    if (r > 0) r = wavCreate(s, path);
    if (r != 0) s->errorText = kErrOpenRecording;
    return r;
}

// Closes the file. The caller has settled its writes and holds the mix's lock, since the output's
// thread records through the mix.
void dropRecordingFile(SipRecInstance *s) {
    FileHandle file(s->recordingFile);
    s->recordingFile = nullptr;
    s->mix.record = nullptr;
    s->mix.recordUser = nullptr;
}

void closeRecordingFile(SipRecInstance *s) {
    if (s->recordingFile == nullptr) return;
    AudioMixLock hold(&s->mix.lock);
    // What the legs delivered up to now belongs to the recording.
    audioMixFlushLegs(&s->mix);
    if (s->mix.fill > 0) readRenderedAudio(&s->mix, nullptr, s->mix.fill);
    settleWrites(s);
    // A header that cannot be updated leaves the sizes of the last update; the audio is there.
    (void)wavUpdateHeader(s->recordingFile, WAV_ENCODING_ALAW, kRecordingChannels,
                          static_cast<uint32_t>(s->mix.recordedSamples));
    dropRecordingFile(s);
}

// Cuts the recording back to its header: 0, or -1 with the file closed.
[[nodiscard]] int truncateRecordingFile(SipRecInstance *s) {
    if (s->recordingFile == nullptr) return -1;
    AudioMixLock hold(&s->mix.lock);
    settleWrites(s);
    FILE *file = s->recordingFile;
    long start = -1;
    if (fflush(file) == 0 && wavSeekToChunk(file, "data") >= 0) start = ftell(file);
    if (start < 0 || ftruncate(fileno(file), start) != 0 ||
        wavUpdateHeader(file, WAV_ENCODING_ALAW, kRecordingChannels, 0) != 0 || fseek(file, start, SEEK_SET) != 0) {
        tkLog(inboundChannel(s), TK_LOG_LAYER, 0, "(%s) cannot truncate '%s'", __func__,
              s->commandRecord.recordingFile);
        dropRecordingFile(s);
        return -1;
    }
    s->mix.recordedSamples = 0;
    return 0;
}

// ---- The audio output ----

void portaudioCallback(void *user, int16_t *output, int frames) {
    auto *s = static_cast<SipRecInstance *>(user);
    AudioMixLock hold(&s->mix.lock);
    readRenderedAudio(&s->mix, output, frames);
    tkLogHandle(&s->mix.log, TK_LOG_LAYER, 2, "%s (%p) - %04x %04x %04x...", "portaudioCallback", user,
                static_cast<uint16_t>(output[0]), static_cast<uint16_t>(output[1]), static_cast<uint16_t>(output[2]));
}

void logAudioError(SipRecInstance *s, int error) {
    tkLog(inboundChannel(s), TK_LOG_LAYER, 0,
          "An error occured while using the portaudio stream/Error number: %d/Error message: %s", error,
          audioOutErrorText(error));
}

[[nodiscard]] int openAudioDevice(SipRecInstance *s) {
    tkLog(inboundChannel(s), TK_LOG_LAYER, 0, "%s (%p)", "openAudioDevice", static_cast<void *>(s));
    bool primed = false;
    {
        // A cushion of silence ahead of what is rendered already, so the first buffers never starve.
        AudioMixLock hold(&s->mix.lock);
        AudioMix &m = s->mix;
        if (m.fill + kPrimeFrames <= m.capacity) {
            memmove(m.rendered + 2 * kPrimeFrames, m.rendered, 2 * m.fill);
            memset(m.rendered, AUDIO_ALAW_SILENCE, 2 * kPrimeFrames);
            m.fill += kPrimeFrames;
            primed = true;
        }
    }
    TkLogHandle log;
    {
        AudioMixLock hold(&s->mix.lock);
        log = s->mix.log;
    }
    AudioOut *out = nullptr;
    int error = audioOutOpen(&out, portaudioCallback, s, &log);
    if (error != 0) {
        logAudioError(s, error);
        if (primed) {
            // Nothing played the cushion: it must not reach the recording.
            AudioMixLock hold(&s->mix.lock);
            AudioMix &m = s->mix;
            m.fill -= kPrimeFrames;
            memmove(m.rendered, m.rendered + 2 * kPrimeFrames, 2 * m.fill);
        }
        s->errorText = kErrOpenAudio;
        return error;
    }
    s->audioStream = out;
    return 0;
}

int closeAudioDevice(SipRecInstance *s) {
    if (s->audioStream == nullptr) return 0;
    tkLog(inboundChannel(s), TK_LOG_LAYER, 0, "%s (%p)", "closeAudioDevice", static_cast<void *>(s));
    AudioOut *out = s->audioStream;
    s->audioStream = nullptr;
    // Without the mix's lock: the output's callback may be waiting for it while the close waits
    // for the callback.
    int error = audioOutClose(out);
    if (error != 0) logAudioError(s, error);
    return error;
}

// ---- The job ----

int cleanup(SipRecInstance *s) {
    closeAudioDevice(s);
    closeRecordingFile(s);
    for (AudioQueue *q : {&s->mix.inbound, &s->mix.outbound}) {
        if (q->channel != nullptr) tkEndSession(q->channel, s);
        AudioMixLock hold(&s->mix.lock);
        q->channel = nullptr;
    }
    return TK_LAYER_FINISHED;
}

TkChannel *bindLeg(SipRecInstance *s, AudioQueue *queue, TkChannel *channel) {
    if (kitBindChannel(channel, &sipRecInterface, s, s->logLevels, "SIPREC") != 0) return nullptr;
    tkSetRxMode(channel, TKM_DTMF, 0);
    AudioMixLock hold(&s->mix.lock);
    queue->channel = channel;
    return channel;
}

int prepareChannels(SipRecInstance *s) {
    const SipRecCommand &cmd = s->commandRecord;
    strncpy4(s->jobIdText, sizeof s->jobIdText, cmd.jobId, 0);
    {
        AudioMixLock hold(&s->mix.lock);
        strncpy4(s->mix.inbound.name, sizeof s->mix.inbound.name, cmd.inboundChannelName, 0);
        strncpy4(s->mix.outbound.name, sizeof s->mix.outbound.name, cmd.outboundChannelName, 0);
    }
    const bool wantsOutbound = cmd.outboundChannelName[0] != '\0';
    TkChannel *in = kitFindChannel(cmd.inboundChannelName, 0, KIT_CHANNEL_FREE);
    TkChannel *out =
        in != nullptr && wantsOutbound ? kitFindChannel(cmd.outboundChannelName, 0, KIT_CHANNEL_FREE) : nullptr;
    bool bound = in != nullptr && (!wantsOutbound || (out != nullptr && out != in)) &&
                 bindLeg(s, &s->mix.inbound, in) != nullptr;
    if (bound) {
        AudioMixLock hold(&s->mix.lock);
        tkLogHandleCopy(&s->mix.log, in);
    }
    if (bound && wantsOutbound) bound = bindLeg(s, &s->mix.outbound, out) != nullptr;
    if (!bound) {
        sendSipRecStatus(s, kIdle, KIT_ERR_NO_CHANNEL);
        cleanup(s);
        return TK_LAYER_FINISHED;
    }
    kitClockStart(&s->clock, s->statusRecord.startTime, sizeof s->statusRecord.startTime);
    return TK_LAYER_KEEP;
}

// The state after the command in this state (the state itself when it does not apply or fails).
int32_t transition(SipRecInstance *s, int event) {
    const int32_t st = s->state;
    if (event == SIPREC_CMD_USER_ABORT && st <= SIPREC_ST_PLAYCORDING) return SIPREC_ST_ENDED;
    switch (event) {
    case SIPREC_CMD_PLAY:
        if (st == SIPREC_ST_CONNECTED || st == SIPREC_ST_RECORDING)
            return openAudioDevice(s) == 0 ? st + 1 : st;
        break;
    case SIPREC_CMD_RECORD:
        if (st == SIPREC_ST_CONNECTED || st == SIPREC_ST_PLAYING)
            return openRecordingFile(s) == 0 ? st + 2 : st;
        break;
    case SIPREC_CMD_STOP_PLAYING:
        if (st == SIPREC_ST_PLAYING || st == SIPREC_ST_PLAYCORDING) {
            closeAudioDevice(s);
            return st - 1;
        }
        break;
    case SIPREC_CMD_STOP_RECORDING:
        if (st == SIPREC_ST_RECORDING || st == SIPREC_ST_PLAYCORDING) {
            closeRecordingFile(s);
            return st - 2;
        }
        break;
    case SIPREC_CMD_TRUNCATE:
        if (st == SIPREC_ST_RECORDING || st == SIPREC_ST_PLAYCORDING) {
            if (truncateRecordingFile(s) == 0) {
                sendSipRecStatus(s, kTruncated, "");
                return st;
            }
            // The file is closed: the job records no more.
            s->errorText = kErrTruncate;
            return st - 2;
        }
        break;
    default:
        break;
    }
    return st;
}

int siprecSM(SipRecInstance *s, int event) {
    s->errorText = "";
    if (s->state == SIPREC_ST_IDLE) {
        if (event == SIPREC_CMD_SELECT_CHANNELS) {
            if (prepareChannels(s) != TK_LAYER_KEEP) return TK_LAYER_FINISHED;
            s->state = SIPREC_ST_CONNECTED;
        } else if (event == SIPREC_CMD_USER_ABORT) {
            s->state = SIPREC_ST_ENDED;
        } else {
            // A job that holds no channel has nothing to keep: it ends without a word.
            return TK_LAYER_FINISHED;
        }
    } else if (event >= SIPREC_CMD_SELECT_CHANNELS && event <= SIPREC_CMD_USER_ABORT) {
        s->state = transition(s, event);
    } else {
        // Transmit and timer events change nothing.
        return TK_LAYER_KEEP;
    }
    if (s->state == SIPREC_ST_IDLE) return TK_LAYER_KEEP;
    sendSipRecStatus(s, kStateStatus[s->state], s->errorText);
    if (s->state != SIPREC_ST_ENDED) return TK_LAYER_KEEP;
    return cleanup(s);
}

void *sipRecAlloc() {
    auto *s = static_cast<SipRecInstance *>(my_calloc(1, sizeof(SipRecInstance), __func__, __LINE__));
    if (s != nullptr) audioMixInit(&s->mix);
    return s;
}

void sipRecFree(void *instance) {
    auto *s = static_cast<SipRecInstance *>(instance);
    if (s == nullptr) return;
    cleanup(s);
    // The recording is closed: no write runs, and the job frees the writer.
    tkJobDestroy(s->writeJob);
    audioMixDestroy(&s->mix);
    my_free(s, __func__, __LINE__);
}

int sipRecCmd(void *instance, cJSON *request) {
    auto *s = static_cast<SipRecInstance *>(instance);
    SipRecCommand &cmd = s->commandRecord;
    if (tkJsonToStruct(&cmd, commands, request, 1, tkLog, inboundChannel(s)) != TK_JSON_OK) {
        // The answer names what the request named, so the sender can tell which one failed.
        SipRecStatus &st = s->statusRecord;
        tkRequestCopyText(request, "inboundChannelName", st.inboundChannelName, sizeof st.inboundChannelName);
        tkRequestCopyText(request, "outboundChannelName", st.outboundChannelName, sizeof st.outboundChannelName);
        tkRequestCopyText(request, "cmdId", st.cmdId, sizeof st.cmdId);
        tkRequestCopyText(request, "jobId", st.jobId, sizeof st.jobId);
        sendSipRecStatus(s, kIdle, kErrParse);
        return TK_LAYER_FINISHED;
    }
    SipRecStatus &st = s->statusRecord;
    strncpy4(st.inboundChannelName, sizeof st.inboundChannelName, cmd.inboundChannelName, 0);
    strncpy4(st.outboundChannelName, sizeof st.outboundChannelName, cmd.outboundChannelName, 0);
    strncpy4(st.jobId, sizeof st.jobId, cmd.jobId, 0);
    strncpy4(st.cmdId, sizeof st.cmdId, cmd.cmdId, 0);
    if (kitTakeLogLevels(s->logLevels, cmd.debugRTP, cmd.debugModem, cmd.debugChannel, cmd.debugSipRec) &&
        inboundChannel(s) != nullptr) {
        tkSetLogLevels(inboundChannel(s), s->logLevels);
        AudioMixLock hold(&s->mix.lock);
        tkLogHandleCopy(&s->mix.log, inboundChannel(s));
    }
    return siprecSM(s, cmd.commandIndex);
}

int sipRecTxMdmEvent(void *instance, TkChannel *channel, int event) {
    if (event == TKTE_TX_PULL) return TK_LAYER_KEEP;
    tkLog(channel, TK_LOG_LAYER, 2, "TxMdmEvent UNDERRUN");
    return siprecSM(static_cast<SipRecInstance *>(instance), TK_EVENT_TX_BASE + event);
}

int sipRecRxMdmEvent(void *instance, TkChannel *channel, uint64_t event, TkDataBuffer *buffer) {
    auto *s = static_cast<SipRecInstance *>(instance);
    kitLogRxEvent(channel, event, buffer);
    int fill = 0;
    const uint8_t *data = tkDataBufferGetRdAddress(buffer, &fill);
    if (static_cast<int>(event & 0xffffffffu) == TKRE_DATA) {
        if (tkRxEventSignal(event) == TKRS_VXX) {
            if (channel == s->mix.inbound.channel)
                addDataToAudioQueue(&s->mix.inbound, data, fill);
            else if (channel == s->mix.outbound.channel)
                addDataToAudioQueue(&s->mix.outbound, data, fill);
        } else if (tkRxEventSignal(event) == TKRS_DTMF && fill > 0) {
            tkLog(channel, TK_LOG_LAYER, 3, "TKRE_DATA: DTMF %c detected", data[0]);
        }
    }
    startWrite(s);
    tkDataBufferFree(buffer);
    return TK_LAYER_KEEP;
}

int sipRecTimerEvent(void *instance, TkChannel *channel, int timerId) {
    tkLog(channel, TK_LOG_LAYER, 1, "Timeout timer T%d", timerId);
    return siprecSM(static_cast<SipRecInstance *>(instance), TK_EVENT_TIMER_BASE + timerId);
}

const char *sipRecGetName(void *instance) { return static_cast<SipRecInstance *>(instance)->jobIdText; }

// "play" and "record" are also IVR's: a SIPREC request names the inbound channel.
int sipRecAccepts(const cJSON *request) { return cJSON_GetObjectItem(request, "inboundChannelName") != nullptr; }

}  // namespace

TkProtocolInterface sipRecInterface = {
    .name = "SIPREC",
    .keyName = "jobId",
    .Alloc = sipRecAlloc,
    .Free = sipRecFree,
    .Cmd = sipRecCmd,
    .TxMdmEvent = sipRecTxMdmEvent,
    .RxMdmEvent = sipRecRxMdmEvent,
    .TimerEvent = sipRecTimerEvent,
    .GetName = sipRecGetName,
    .commands = {"selectChannels", "play", "record", "stopPlaying", "stopRecording", "truncate",
                 "sipRecUserAbort", nullptr},
    .Accepts = sipRecAccepts,
    .tables = kTables,
    .notes = &kNotes,
};

}  // namespace tarvik
