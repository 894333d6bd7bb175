// How every state that waits for the peer's V.21 answer takes the events of that wait: the
// flags, a frame torn off by the carrier loss, a frame with a bad check sequence and an aborted
// frame, each before and after a whole frame has come. What a state does shows on the line (the
// frames it queues, whether it listens to V.21 again), in its timers, its statuses and the lines
// it logs at the default level; the states differ, and each keeps its own way.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/channel.h"
#include "engine/dispatch.h"
#include "engine/tk_log.h"
#include "runtime/list.h"
#include "t30/t30_int.h"

namespace tarvik {
namespace {

int handle;
std::string outcome;  // what the machine did, in order
bool recording = false;

void add(const std::string &token) {
    if (recording) outcome += (outcome.empty() ? "" : " ") + token;
}

void *fakeOpen(TkChannel *, const char *, const char *, const char *, int, int, const MediaSettings *, TkPushRxFn,
               TkPullTxFn, TkSeekTxFn, TkLogFn) {
    return &handle;
}
int fakeCtrl(void *, int code, DrvCtlParam *p) {
    if (code == DRVCTL_SET_RX_MODE && p->value == TKM_V21_C2) add("listen");
    return 0;
}
void fakeClose(void *) {}
int captureStatus(void *, const char *text) {
    cJSON *o = cJSON_Parse(text);
    add(std::string("status:") + cJSON_GetObjectItem(o, "status")->valuestring);
    cJSON_Delete(o);
    return 0;
}
// Lines at the default level, and the line of every aborted frame at its own level (the
// states say differently what happens to the frame).
void captureLog(int level, const char *, const char *fmt, va_list args) {
    char line[512];
    vsnprintf(line, sizeof line, fmt, args);
    if (level == 0)
        add(std::string("log:'") + line + "'");
    else if (strncmp(line, "Handled event 'RX_FRAME_ABORT'", 30) == 0)
        add("log" + std::to_string(level) + ":'" + line + "'");
}

const TkMediaDriver kFake = {.name = "fake", .Open = fakeOpen, .Ctrl = fakeCtrl, .Close = fakeClose};
const TkMediaDriverEntry kDrivers[] = {{.prefix = "g.711-", .driver = &kFake}};

using Bytes = std::vector<uint8_t>;

// One step of the peer: an event, with the bytes it carries.
struct Step {
    int event;
    Bytes bytes;
    int signal = TKRS_V21;
};
// A frame of an FCF no state acts upon, so that only the wait itself shows.
const Bytes kStray = {0xFF, 0xC8, 0x11};
const Step kFlags = {T30_EV_FLAGS, {}};
const Step kOtherFlags = {T30_EV_FLAGS, {}, TKRS_VXX};  // flags that are not V.21's
const Step kData = {T30_EV_DATA, kStray};
const Step kWhole = {T30_EV_FRAME_OK, kStray};
const Step kLost = {T30_EV_CARRIER_LOST, {}};
const Step kCrc = {T30_EV_FRAME_CRC, {}};
const Step kAbort = {T30_EV_FRAME_ABORT, {}};

class T30V21Wait : public testing::Test {
protected:
    void SetUp() override {
        tkSetMediaDrivers(kDrivers);
        savedSend_ = tkRoot.send;
        savedLog_ = tkRoot.log;
        tkRoot.send = captureStatus;
        tkRoot.log = captureLog;
    }
    void TearDown() override {
        tkRoot.send = savedSend_;
        tkRoot.log = savedLog_;
        tkSetMediaDrivers({});
    }

    // Runs `steps` in `state` on a fresh job whose T1, T2 and T7 run, and returns what it did in
    // order: "log:'...'" a line at the default level (an aborted frame's line also at another,
    // "log2:'...'"), "listen" V.21 received again, "status:..." a status line; then "tx:FCF" for
    // each V.21 frame queued, "->STATE" when it left the state, and after "|" the timers that run.
    std::string run(int state, const std::vector<Step> &steps) {
        MediaSettings settings{};
        TkChannel *channel = tkCreateChannel("line", "", 0, 0, "g.711-test", TK_TIMING_SLAVE, &settings);
        EXPECT_NE(channel, nullptr);
        auto t = std::make_unique<T30Instance>();
        t->channel = channel;
        t->command.bps = 14400;
        t->command.ecm = 1;
        t->ecmRx.ppsFrameCount = -1;
        t->session.rate = 9600;
        t->session.modem = T30_MODEM_V17;
        t->state = state;
        // The layer's lines up to level 2 reach the sink, where an aborted frame's line is.
        const int32_t levels[TK_LOG_NAMES] = {0, 0, 0, 0, 2, 0};
        tkSetLogLevels(channel, levels);
        for (int id : {T30_TIMER_T1, T30_TIMER_T2, T30_TIMER_SEND_T38_SILENCE}) startT30Timer(t.get(), id);
        outcome.clear();
        recording = true;
        for (const Step &s : steps) {
            Bytes copy = s.bytes;
            t->rxData = copy.empty() ? nullptr : copy.data();
            t->rxLen = static_cast<int32_t>(copy.size());
            t->rxSignal = s.signal;
            (void)t30sm(t.get(), s.event);
            t->rxData = nullptr;
            t->rxLen = 0;
        }
        for (auto *b = static_cast<TkDataBuffer *>(listGetFirst(&channel->txQueue)); b != nullptr;
             b = static_cast<TkDataBuffer *>(listGetNext(b))) {
            int fill = 0;
            const uint8_t *d = tkDataBufferGetRdAddress(b, &fill);
            char fcf[16];
            snprintf(fcf, sizeof fcf, "tx:%02X", fill > 2 ? d[2] & 0x7F : 0);
            if (tkDataBufferGetMode(b) == TKM_V21_C2) add(fcf);
        }
        if (t->state != state) add(std::string("->") + t30StateName(t->state));
        std::set<int> running;
        for (auto *x = static_cast<TkTimer *>(listGetFirst(&channel->timers)); x != nullptr;
             x = static_cast<TkTimer *>(listGetNext(x)))
            running.insert(x->timerId);
        std::string timers = "|";
        for (int id : running) timers += " T" + std::to_string(id);
        add(timers);
        recording = false;
        tkFlushTxData(channel);
        t->channel = nullptr;
        tkDestroyChannel(channel);
        return outcome;
    }

    TkSendFn savedSend_ = nullptr;
    TkSinkFn savedLog_ = nullptr;
};

TEST_F(T30V21Wait, EveryWaitingStateKeepsItsOwnWay) {
    // The peer's steps, and what each waiting state does with them.
    const std::vector<Step> kFlagsOnly = {kFlags};
    const std::vector<Step> kOtherFlagsOnly = {kOtherFlags};
    const std::vector<Step> kTorn = {kFlags, kData, kLost};
    const std::vector<Step> kBad = {kFlags, kData, kCrc};
    const std::vector<Step> kBadAfterWhole = {kFlags, kWhole, kCrc};
    const std::vector<Step> kAborted = {kFlags, kData, kAbort};
    const std::vector<Step> kAbortedAfterWhole = {kFlags, kWhole, kAbort};
    struct Case {
        int state;
        const char *flags, *otherFlags, *torn, *bad, *badAfterWhole, *aborted, *abortedAfterWhole;
    };
    const Case cases[] = {
        {T30_ST_RX_WAIT4DCS,
         "| T1 T2 T4 T7",
         "| T1 T2 T4 T7",
         "listen | T2 T4 T7",
         "log:'Handled event 'RX_FRAME_CRC' in T30_ST_RX_WAIT4DCS' listen | T1 T2 T4 T7",
         "log:'Ignored event 'RX_FRAME_CRC' in T30_ST_RX_WAIT4DCS' | T1 T2 T4 T7",
         "log:'Handled event 'RX_FRAME_ABORT' in T30_ST_RX_WAIT4DCS' listen | T1 T2 T4 T7",
         "log:'Handled event 'RX_FRAME_ABORT' in T30_ST_RX_WAIT4DCS' | T1 T2 T4 T7"},
        {T30_ST_WAIT4DISDTC,
         "| T1 T2 T7",
         "| T1 T2 T7",
         "listen | T1 T2 T4",
         "log:'Handled event 'RX_FRAME_CRC' in T30_ST_RX_WAIT4DISDTC' listen | T1 T2 T4",
         "log:'Ignored event 'RX_FRAME_CRC' in T30_ST_RX_WAIT4DISDTC' | T1 T2 T4",
         "log2:'Handled event 'RX_FRAME_ABORT' in T30_ST_WAIT4DISDTC' listen | T1 T2 T4",
         "log2:'Handled event 'RX_FRAME_ABORT' in T30_ST_WAIT4DISDTC' | T1 T2 T4"},
        {T30_ST_WAITFOR_TCF_RSP,
         "| T1 T2 T4 T7",
         "| T1 T2 T4 T7",
         "| T1 T2 T4 T7",
         "log:'Handled event 'RX_FRAME_CRC' in T30_ST_RX_WAITFOR_TCF_RSP' listen | T1 T2 T4 T7",
         "log:'Ignored event 'RX_FRAME_CRC' in T30_ST_RX_WAITFOR_TCF_RSP' | T1 T2 T4 T7",
         "log2:'Handled event 'RX_FRAME_ABORT' in T30_ST_WAITFOR_TCF_RSP, discard data' listen | T1 T2 T4 T7",
         "log2:'Handled event 'RX_FRAME_ABORT' in T30_ST_WAITFOR_TCF_RSP, ignored (frame was ok)' | T1 T2 T4 T7"},
        {T30_ST_SEND_ECM,
         "| T1 T2 T4 T7",
         "| T1 T2 T4 T7",
         "log:'Rx INVALID CMD 11 ' log:'Unhandled Cmd 39' tx:7D | T1 T2 T7",
         "log:'Handled event 'RX_FRAME_CRC' in T30_ST_SEND_ECM' listen | T1 T2 T4 T7",
         "log:'Ignored event 'RX_FRAME_CRC' in T30_ST_SEND_ECM' | T1 T2 T4 T7",
         "log2:'Handled event 'RX_FRAME_ABORT' in T30_ST_SEND_ECM' listen | T1 T2 T4 T7",
         "log2:'Handled event 'RX_FRAME_ABORT' in T30_ST_SEND_ECM' | T1 T2 T4 T7"},
        {T30_ST_SEND_NON_ECM,
         "| T1 T2 T4 T7",
         "| T1 T2 T4 T7",
         "| T1 T2 T4 T7",
         "log:'Handled event 'RX_FRAME_CRC' in T30_ST_SEND_NON_ECM' listen | T1 T2 T4 T7",
         "log:'Ignored event 'RX_FRAME_CRC' in T30_ST_SEND_NON_ECM' | T1 T2 T4 T7",
         "log2:'Handled event 'RX_FRAME_ABORT' in T30_ST_SEND_NON_ECM' listen | T1 T2 T4 T7",
         "log2:'Handled event 'RX_FRAME_ABORT' in T30_ST_SEND_NON_ECM' | T1 T2 T4 T7"},
        {T30_ST_WAIT4CTR,
         "| T1 T2 T4 T7",
         "| T1 T2 T4 T7",
         "| T1 T2 T4 T7",
         "log:'Handled event 'RX_FRAME_CRC' in T30_ST_WAIT4CTR' listen | T1 T2 T4 T7",
         "log:'Ignored event 'RX_FRAME_CRC' in T30_ST_WAIT4CTR' | T1 T2 T4 T7",
         "log2:'Handled event 'RX_FRAME_ABORT' in T30_ST_WAIT4CTR' listen | T1 T2 T4 T7",
         "log2:'Handled event 'RX_FRAME_ABORT' in T30_ST_WAIT4CTR' | T1 T2 T4 T7"},
        {T30_ST_RX_WAIT4EOPEOM,
         "| T1 T2 T4 T7",
         "| T1 T2 T4 T7",
         "log:'Rx INVALID CMD 11 ' log:'no valid frame received' listen | T1 T2 T7",
         "log:'Handled event 'RX_FRAME_CRC' in T30_ST_RX_WAIT4EOPEOM' listen | T1 T2 T4 T7",
         "log:'Ignored event 'RX_FRAME_CRC' in T30_ST_RX_WAIT4EOPEOM' | T1 T2 T4 T7",
         "log2:'Handled event 'RX_FRAME_ABORT' in T30_ST_RX_WAIT4EOPEOM' listen | T1 T2 T4 T7",
         "log2:'Handled event 'RX_FRAME_ABORT' in T30_ST_RX_WAIT4EOPEOM' | T1 T2 T4 T7"},
        {T30_ST_RX_WAIT4PPS,
         "| T1 T2 T4 T7",
         "| T1 T2 T4 T7",
         "log:'Rx INVALID CMD 11 ' log:'Unexpected post message command 'INVALID_CMD' in T30_ST_RX_WAIT4PPS - TKRE_CARRIER_LOST' listen | T1 T2 T7",
         "log:'Unexpected post message event RX_FRAME_CRC' | T1 T2 T4 T7",
         "log:'Unexpected post message event RX_FRAME_CRC' | T1 T2 T4 T7",
         "log2:'Handled event 'RX_FRAME_ABORT' in T30_ST_WAITFOR_TCF_RSP, discard data' listen | T1 T2 T4 T7",
         "log2:'Handled event 'RX_FRAME_ABORT' in T30_ST_WAITFOR_TCF_RSP, ignored (frame was ok)' | T1 T2 T4 T7"},
        {T30_ST_RX_WAIT4DCN,
         "| T1 T2 T4 T7",
         "| T1 T2 T7",
         "log:'Rx INVALID CMD 11 ' log:'Unexpected post message command '39', DCN expected, in T30_ST_RX_WAIT4DCN (maybe MCF was lost)' status:105 OPERATION FINISHED ->T30_ST_OPERATION_FINISHED | T1 T2 T7",
         "log:'Handled event 'RX_FRAME_CRC' in T30_ST_RX_WAIT4DCN' listen | T1 T2 T4 T7",
         "log:'Ignored event 'RX_FRAME_CRC' in T30_ST_RX_WAIT4DCN' | T1 T2 T4 T7",
         "log2:'Handled event 'RX_FRAME_ABORT' in T30_ST_RX_WAIT4DCN' listen | T1 T2 T4 T7",
         "log2:'Handled event 'RX_FRAME_ABORT' in T30_ST_RX_WAIT4DCN' | T1 T2 T4 T7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(t30StateName(c.state));
        EXPECT_EQ(run(c.state, kFlagsOnly), c.flags);
        EXPECT_EQ(run(c.state, kOtherFlagsOnly), c.otherFlags);
        EXPECT_EQ(run(c.state, kTorn), c.torn);
        EXPECT_EQ(run(c.state, kBad), c.bad);
        EXPECT_EQ(run(c.state, kBadAfterWhole), c.badAfterWhole);
        EXPECT_EQ(run(c.state, kAborted), c.aborted);
        EXPECT_EQ(run(c.state, kAbortedAfterWhole), c.abortedAfterWhole);
    }
}

// An outage in mid frame takes the frame's end, its check and the carrier's end together: the
// next thing heard is the flags of the peer's next signal. What came of the cut-off frame is
// bad and must not be glued in front of that signal's first frame: each waiting state does with
// the repeat what it does with the repeat alone. The cut-off bytes begin a DCN, which every
// state would act upon if they were glued to the repeat.
TEST_F(T30V21Wait, AFrameCutOffByANewSignalIsDropped) {
    const Step kCutOff = {T30_EV_DATA, {0xFF, 0xC8, 0xDF}};
    const std::vector<Step> kCutThenRepeat = {kFlags, kCutOff, kFlags, kWhole, kLost};
    const std::vector<Step> kRepeatAlone = {kFlags, kWhole, kLost};
    const std::vector<Step> kGlued = {kFlags, {T30_EV_FRAME_OK, {0xFF, 0xC8, 0xDF, 0xFF, 0xC8, 0x11}}, kLost};
    const int kWaitingStates[] = {T30_ST_RX_WAIT4DCS,  T30_ST_WAIT4DISDTC, T30_ST_WAITFOR_TCF_RSP,
                                  T30_ST_SEND_ECM,     T30_ST_SEND_NON_ECM, T30_ST_WAIT4CTR,
                                  T30_ST_RX_WAIT4EOPEOM, T30_ST_RX_WAIT4PPS, T30_ST_RX_WAIT4DCN};
    for (int state : kWaitingStates) {
        SCOPED_TRACE(t30StateName(state));
        const std::string alone = run(state, kRepeatAlone);
        EXPECT_EQ(run(state, kCutThenRepeat), alone);
        EXPECT_NE(run(state, kGlued), alone);  // what the glued frame would have done
    }
}

}  // namespace
}  // namespace tarvik
