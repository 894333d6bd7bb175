// IVR and SIPREC jobs driven through the framework on channels whose driver only takes what it is
// told: commands through the control dispatch, received blocks pushed up as the modem would, the
// transmit queue read as the modem would. The recording files of VOICE, IVR and SIPREC at names
// that hold a link, a FIFO or an older file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/channel.h"
#include "engine/client_io.h"
#include "engine/data_path.h"
#include "engine/dispatch.h"
#include "engine/engine_main.h"
#include "engine/tk_job.h"
#include "layers/audio_out.h"
#include "layers/layers.h"
#include "runtime/json.h"
#include "runtime/wav.h"

namespace tarvik {
namespace {

std::vector<std::string> sent;

int captureSend(void *, const char *text) {
    sent.push_back(text);
    return 0;
}

int fakeHandle;
void *fakeOpen(TkChannel *, const char *, const char *, const char *, int, int, const MediaSettings *, TkPushRxFn,
               TkPullTxFn, TkSeekTxFn, TkLogFn) {
    return &fakeHandle;
}
int fakeCtrl(void *, int code, DrvCtlParam *) { return code == DRVCTL_SET_RX_MODE ? 0 : -1; }
int64_t fakeTick(void *, int64_t) { return 0; }
void fakeClose(void *) {}
const TkMediaDriver fakeDriver = {
    .name = "fake", .Open = fakeOpen, .Ctrl = fakeCtrl, .Tick = fakeTick, .Close = fakeClose};
const TkMediaDriverEntry kDrivers[] = {{.prefix = "g.711-", .driver = &fakeDriver}};

using Bytes = std::vector<uint8_t>;

class LayerJobs : public testing::Test {
protected:
    void SetUp() override {
        sent.clear();
        memset(&io, 0, sizeof io);
        listInitHead(&io.sessions, nullptr, nullptr, nullptr);
        tkInit(&io, "test", 0, "P9", captureSend, nullptr, stopSession);
        tkSetMediaDrivers(kDrivers);
        tkAddProtocol(&voiceInterface);
        tkAddProtocol(&ivrInterface);
        tkAddProtocol(&sipRecInterface);
        char pattern[] = "/tmp/layer-jobs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        audioOutUseNullSink(1, nullptr);
    }
    void TearDown() override {
        closeAllInstances(&io);
        for (int i = 0; i < 4; i++) uv_run(uv_default_loop(), UV_RUN_NOWAIT);
        tkSetMediaDrivers({});
        audioOutUseNullSink(0, nullptr);
        EXPECT_EQ(listGetFirst(&io.sessions), nullptr);
        std::string rm = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(rm.c_str()), 0);
    }

    TkChannel *open(const char *name) {
        MediaSettings ms{};
        return tkCreateChannel(name, "127.0.0.1", 0, 0, "g.711-file", TK_TIMING_SLAVE, &ms);
    }
    void command(const std::string &json) { EXPECT_EQ(processJsonMsg(&io, json.c_str()), 0); }
    std::string path(const char *name) const { return dir + "/" + name; }
    void write(const char *name, const Bytes &bytes) const {
        FILE *f = fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    // "status/errorText" of what was sent, in order.
    std::vector<std::string> statusesWithErrors() const {
        std::vector<std::string> out;
        for (const std::string &s : sent) {
            cJSON *o = cJSON_Parse(s.c_str());
            const cJSON *st = o != nullptr ? cJSON_GetObjectItem(o, "status") : nullptr;
            const cJSON *e = o != nullptr ? cJSON_GetObjectItem(o, "errorText") : nullptr;
            if (st != nullptr) out.push_back(std::string(st->valuestring) + "/" + (e != nullptr ? e->valuestring : ""));
            cJSON_Delete(o);
        }
        return out;
    }
    // The "status" members of what was sent, in order.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const std::string &s : sent) {
            size_t at = s.find("\"status\":\"");
            if (at != std::string::npos) out.push_back(s.substr(at + 10, s.find('"', at + 10) - at - 10));
        }
        return out;
    }

    ClientIo io;
    std::string dir;
};

Bytes pattern(int size, int step) {
    Bytes b(size);
    for (int i = 0; i < size; i++) b[i] = static_cast<uint8_t>(i * step + 1);
    return b;
}

TEST_F(LayerJobs, IvrQueuesWholeBlocksThenSilenceMarkedEndOfMode) {
    TkChannel *a = open("a");
    Bytes one = pattern(250, 7), two = pattern(90, 11);
    write("one", one);
    write("two", two);
    const std::string base = R"("jobId":"j","channelNameA":"a","channelNameB":"","recordingFile":")" + path("rec.wav") + "\"";
    command(R"({"command":"addToPlayQueue","playFile":")" + path("one") + "\"," + base + "}");
    command(R"({"command":"play","playFile":")" + path("two") + "\"," + base + "}");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"100 IDLE", "201 NEXT PLAY QUEUE ITEM", "200 END OF PLAY QUEUE",
                                                    "101 OPERATING"}));
    ASSERT_EQ(a->txQueue.count, 100);
    Bytes played;
    std::vector<int> flags;
    for (auto *b = static_cast<TkDataBuffer *>(listGetFirst(&a->txQueue)); b != nullptr;
         b = static_cast<TkDataBuffer *>(listGetNext(b))) {
        ASSERT_EQ(b->fill, 160);
        ASSERT_EQ(b->mode, TKM_RTP + 4);
        played.insert(played.end(), b->payload, b->payload + b->fill);
        flags.push_back(b->flags);
    }
    Bytes expected = one;
    expected.insert(expected.end(), two.begin(), two.end());
    expected.resize(100 * 160, 0xD5);
    EXPECT_EQ(played, expected);
    EXPECT_EQ(flags[0], 0);
    EXPECT_EQ(flags[1], 0);
    EXPECT_EQ(flags[2], TKF_END_OF_MODE);  // 20 bytes of file, then silence
    EXPECT_EQ(flags[99], TKF_END_OF_MODE);

    // The recording file is an A-law header for one channel and no samples.
    FILE *rec = fopen(path("rec.wav").c_str(), "rb");
    ASSERT_NE(rec, nullptr);
    WavHeaderInfo info{};
    EXPECT_EQ(wavReadHeader(rec, &info), -1);  // no data byte yet
    fclose(rec);

    // Received audio does not end the job; the refill timer tops the queue up by 50 blocks.
    Bytes audio(160, 0x55);
    tkMdmPushRx(a, audio.data(), 160, tkRxEvent(TKRE_DATA, TKRS_VXX));
    EXPECT_EQ(io.sessions.count, 1);
    sent.clear();
    command(R"({"command":"userAbort","playFile":"",)" + base + "}");
    EXPECT_EQ(statuses(), std::vector<std::string>{"105 END OF OPERATION"});
    EXPECT_EQ(io.sessions.count, 0);
    EXPECT_EQ(a->txQueue.count, 0);
}

// A recording is written at its name only: a symbolic link there is not followed (its target stays
// as it was, a dangling one gets no target), a FIFO is refused without waiting for a reader, and
// the job answers with its file error. A regular file there is truncated.
TEST_F(LayerJobs, RecordingFilesAtTheirNamesOnly) {
    struct Case {
        const char *name;
        const char *layer;
        const char *at;                      // what is at the recording's name beforehand
        std::vector<std::string> statuses;   // after the recording was asked for
    };
    const std::vector<std::string> voiceRefused = {"605 STREAM start/", "609 RX FILE start/",
                                                   "610 RX FILE done/403 Cannot open file"};
    const std::vector<std::string> voiceTaken = {"605 STREAM start/", "609 RX FILE start/"};
    const std::vector<std::string> ivrRefused = {"100 IDLE/could not start play-back"};
    const std::vector<std::string> ivrTaken = {"101 OPERATING/"};
    const std::vector<std::string> sipRecRefused = {"200 CONNECTED/", "200 CONNECTED/Could not open recording file"};
    const Case cases[] = {
        {"VOICE, link", "voice", "link", voiceRefused},
        {"VOICE, dangling link", "voice", "dangling", voiceRefused},
        {"VOICE, FIFO", "voice", "fifo", voiceRefused},
        {"VOICE, older file", "voice", "file", voiceTaken},
        {"IVR, link", "ivr", "link", ivrRefused},
        {"IVR, dangling link", "ivr", "dangling", ivrRefused},
        {"IVR, FIFO", "ivr", "fifo", ivrRefused},
        {"IVR, older file", "ivr", "file", ivrTaken},
        {"SIPREC, link", "siprec", "link", sipRecRefused},
        {"SIPREC, dangling link", "siprec", "dangling", sipRecRefused},
        {"SIPREC, FIFO", "siprec", "fifo", sipRecRefused},
    };
    const std::string older(256, 'o');  // longer than what a job writes before it stops
    // The VOICE recording opens and closes on the pool: the loop runs until those requests are in.
    auto pumpUntil = [](auto done) {
        for (int i = 0; i < 5000 && !done(); i++) {
            uv_run(uv_default_loop(), UV_RUN_NOWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        const std::string id = std::to_string(n++), channel = "c" + id, file = path(("rec" + id).c_str());
        const std::string target = path(("target" + id).c_str());
        const std::string at = c.at;
        if (at == "link" || at == "file") {
            std::ofstream(at == "link" ? target : file) << older;
        }
        if (at == "link" || at == "dangling") {
            ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
        }
        if (at == "fifo") {
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        }
        open(channel.c_str());
        const std::string ivr = R"("jobId":")" + id + R"(","channelNameA":")" + channel +
                                R"(","channelNameB":"","playFile":"","recordingFile":")" + file + "\"";
        const std::string sipRec = R"("jobId":")" + id + R"(","inboundChannelName":")" + channel +
                                   R"(","outboundChannelName":"","audioSink":"","recordingFile":")" + file + "\"";
        const std::string voice = R"("jobId":")" + id + R"(","channelName":")" + channel + "\"";
        const std::string layer = c.layer;
        if (layer == "voice") {
            command(R"({"command":"voiceStream",)" + voice + "}");
            command(R"({"command":"voiceStreamReceiveFile","receiveFile":")" + file + "\"," + voice + "}");
            pumpUntil([] { return uv_default_loop()->active_reqs.count == 0; });
        } else if (layer == "ivr") {
            command(R"({"command":"record",)" + ivr + "}");
        } else {
            command(R"({"command":"selectChannels",)" + sipRec + "}");
            command(R"({"command":"record",)" + sipRec + "}");
        }
        EXPECT_EQ(statusesWithErrors(), c.statuses);
        if (at == "file") {
            EXPECT_LT(std::filesystem::file_size(file), older.size());
        }
        if (at == "link") {
            EXPECT_TRUE(std::filesystem::is_symlink(file));
            std::ifstream in(target);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), older);
        }
        if (at == "dangling") {
            EXPECT_FALSE(std::filesystem::exists(target));
        }
        if (at == "fifo") {
            EXPECT_TRUE(std::filesystem::is_fifo(file));
        }
        // A job still running ends now; VOICE once its recording is closed.
        if (layer == "voice" && at == "file") {
            command(R"({"command":"voiceUserAbort",)" + voice + "}");
            pumpUntil([] { return uv_default_loop()->active_reqs.count == 0; });
            EXPECT_EQ(statusesWithErrors().back(), "606 STREAM stop/");
        }
        if (layer == "ivr" && at == "file") command(R"({"command":"userAbort",)" + ivr + "}");
        if (layer == "siprec") command(R"({"command":"sipRecUserAbort",)" + sipRec + "}");
    }
}

// Runs the loop until every worker job's completion is in.
void drainJobs() {
    while (tkJobsPending() > 0) uv_run(uv_default_loop(), UV_RUN_ONCE);
}

// The refill timer's blocks are read on the pool. Whether the read completes on the loop before
// the next command or the command has to wait for it (and the next refill, with the last read's
// completion still to come, reads on the loop thread), the channel gets the files' bytes in order
// and the statuses come as reads at the timer gave them.
TEST_F(LayerJobs, IvrRefillsReadOnThePoolConcurrent) {
    const Bytes one = pattern(100 * 160 + 250, 7), two = pattern(500, 11);
    write("one", one);
    write("two", two);
    for (bool completeFirst : {true, false}) {
        SCOPED_TRACE(completeFirst ? "completed on the loop" : "the next command waits");
        sent.clear();
        const char *name = completeFirst ? "a1" : "a2";
        TkChannel *a = open(name);
        const std::string base = std::string(R"("jobId":")") + name + R"(","channelNameA":")" + name +
                                 R"(","channelNameB":"","recordingFile":"")";
        const std::string addTwo = R"({"command":"addToPlayQueue","playFile":")" + path("two") + "\"," + base + "}";
        auto refill = [&] {
            ASSERT_EQ(tkStopTimer(a, 0), 0);
            EXPECT_EQ(a->upperInterface->TimerEvent(a->upperInstance, a, 0), TK_LAYER_KEEP);
            if (completeFirst) drainJobs();
        };
        command(R"({"command":"play","playFile":")" + path("one") + "\"," + base + "}");
        command(addTwo);
        refill();  // one ends in its second block, two four blocks later
        command(addTwo);
        refill();  // two again, ending in its fourth block
        EXPECT_EQ(statuses(), (std::vector<std::string>{"101 OPERATING", "100 IDLE", "201 NEXT PLAY QUEUE ITEM",
                                                        "200 END OF PLAY QUEUE", "100 IDLE", "200 END OF PLAY QUEUE"}));
        ASSERT_EQ(a->txQueue.count, 200);
        Bytes played;
        int whole = 0;
        for (auto *b = static_cast<TkDataBuffer *>(listGetFirst(&a->txQueue)); b != nullptr;
             b = static_cast<TkDataBuffer *>(listGetNext(b))) {
            played.insert(played.end(), b->payload, b->payload + b->fill);
            if (b->flags == 0) whole++;
        }
        Bytes expected = one;
        expected.insert(expected.end(), two.begin(), two.end());
        expected.resize(150 * 160, 0xD5);
        expected.insert(expected.end(), two.begin(), two.end());
        expected.resize(200 * 160, 0xD5);
        EXPECT_EQ(played, expected);
        EXPECT_EQ(whole, 104 + 3);  // the blocks that no file end and no silence reach
        command(R"({"command":"userAbort","playFile":"",)" + base + "}");
        drainJobs();
    }
}

// Ten seconds of both legs arriving on the loop thread while the null sink plays them on its own
// thread and both write the recording; playback and the recording are switched meanwhile.
TEST_F(LayerJobs, SipRecConcurrentPlayAndRecord) {
    TkChannel *in = open("in");
    TkChannel *out = open("out");
    const std::string base = R"("jobId":"r","inboundChannelName":"in","outboundChannelName":"out","audioSink":"","recordingFile":")" +
                             path("rec.wav") + "\"";
    auto job = [&](const char *cmd) { command(std::string(R"({"command":")") + cmd + "\"," + base + "}"); };
    job("selectChannels");
    job("record");
    job("play");
    const Bytes inbound(160, 0x11), outbound(160, 0x22);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 500; i++) {
        tkMdmPushRx(in, inbound.data(), 160, tkRxEvent(TKRE_DATA, TKRS_VXX));
        tkMdmPushRx(out, outbound.data(), 160, tkRxEvent(TKRE_DATA, TKRS_VXX));
        if (i % 100 == 50) job("stopPlaying");
        if (i % 100 == 60) job("play");
        if (i == 250) job("truncate");
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    job("stopRecording");
    job("sipRecUserAbort");
    for (const std::string &s : sent) EXPECT_NE(s.find(R"("errorText":"")"), std::string::npos) << s;
    EXPECT_EQ(statuses().back(), "100 IDLE");

    // Every frame holds an outbound sample on the left and an inbound one on the right, or silence.
    FILE *rec = fopen(path("rec.wav").c_str(), "rb");
    ASSERT_NE(rec, nullptr);
    WavHeaderInfo info{};
    ASSERT_EQ(wavReadHeader(rec, &info), 0);
    EXPECT_EQ(info.channels, 2u);
    EXPECT_EQ(info.formatTag, 6u);
    int size = wavSeekToChunk(rec, "data");
    ASSERT_GT(size, 0);
    EXPECT_EQ(size % 2, 0);
    Bytes data(size);
    ASSERT_EQ(fread(data.data(), 1, data.size(), rec), data.size());
    fclose(rec);
    for (int i = 0; i < size; i += 2) {
        ASSERT_TRUE(data[i] == 0x22 || data[i] == 0xD5) << i;
        ASSERT_TRUE(data[i + 1] == 0x11 || data[i + 1] == 0xD5) << i;
    }
}

// Frames leave the mix for the recording on the loop thread and are written on the pool, some
// writes completing before the next block and some still running when the job stops: the file
// holds every frame once, in order.
TEST_F(LayerJobs, SipRecWritesOnThePoolConcurrent) {
    TkChannel *in = open("in");
    TkChannel *out = open("out");
    const std::string base = R"("jobId":"r","inboundChannelName":"in","outboundChannelName":"out","audioSink":"","recordingFile":")" +
                             path("rec.wav") + "\"";
    command(R"({"command":"selectChannels",)" + base + "}");
    command(R"({"command":"record",)" + base + "}");
    constexpr int kBlocks = 60;
    Bytes expected;
    for (int i = 0; i < kBlocks; i++) {
        const Bytes inbound(160, static_cast<uint8_t>(i + 1)), outbound(160, static_cast<uint8_t>(0x80 + i));
        tkMdmPushRx(in, inbound.data(), 160, tkRxEvent(TKRE_DATA, TKRS_VXX));
        tkMdmPushRx(out, outbound.data(), 160, tkRxEvent(TKRE_DATA, TKRS_VXX));
        if (i % 3 == 0) drainJobs();
        for (int k = 0; k < 160; k++) {
            expected.push_back(outbound[k]);
            expected.push_back(inbound[k]);
        }
    }
    command(R"({"command":"stopRecording",)" + base + "}");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"200 CONNECTED", "202 RECORDING", "200 CONNECTED"}));
    FILE *rec = fopen(path("rec.wav").c_str(), "rb");
    ASSERT_NE(rec, nullptr);
    int size = wavSeekToChunk(rec, "data");
    ASSERT_EQ(size, static_cast<int>(expected.size()));
    Bytes data(size);
    ASSERT_EQ(fread(data.data(), 1, data.size(), rec), data.size());
    fclose(rec);
    EXPECT_EQ(data, expected);
    command(R"({"command":"sipRecUserAbort",)" + base + "}");
    drainJobs();
}

TEST_F(LayerJobs, SipRecRecordsTwoChannelsWithOneLegAndDrainsAtStop) {
    TkChannel *in = open("in");
    const std::string base = R"("jobId":"r","inboundChannelName":"in","outboundChannelName":"","audioSink":"","recordingFile":")" +
                             path("rec.wav") + "\"";
    command(R"({"command":"selectChannels",)" + base + "}");
    // A recording that holds no audio yet is continued like any other.
    command(R"({"command":"record",)" + base + "}");
    command(R"({"command":"stopRecording",)" + base + "}");
    command(R"({"command":"record",)" + base + "}");
    EXPECT_EQ(sent.back().find(R"("errorText":"")") != std::string::npos, true) << sent.back();
    sent.erase(sent.begin() + 1, sent.begin() + 3);
    const Bytes inbound(100, 0x11);
    for (int i = 0; i < 3; i++) tkMdmPushRx(in, inbound.data(), 100, tkRxEvent(TKRE_DATA, TKRS_VXX));
    command(R"({"command":"stopRecording",)" + base + "}");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"200 CONNECTED", "202 RECORDING", "200 CONNECTED"}));
    FILE *rec = fopen(path("rec.wav").c_str(), "rb");
    ASSERT_NE(rec, nullptr);
    WavHeaderInfo info{};
    ASSERT_EQ(wavReadHeader(rec, &info), 0);
    EXPECT_EQ(info.channels, 2u);
    // 300 samples under the 800 that rendering waits for: stopping wrote them all the same.
    EXPECT_EQ(info.dataSize, 600u);
    fclose(rec);
}

}  // namespace
}  // namespace tarvik
