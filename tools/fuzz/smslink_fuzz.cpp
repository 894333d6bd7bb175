// Fuzzes the SMS layer's data link with what the centre's modem sends: an "smsSend" or
// "smsReceive" job on a channel, fed received bytes and carrier losses (which complete a link
// message: type, length, payload, checksum; a DATA payload is an SMS-DELIVER), with the transmit
// queue taken off as the modem would and the timers run as the clock moves.
//
// The first octet picks the job: bit 0 receive instead of send, bit 1 the SMS debug level 3,
// bit 2 a flash message. Then records, each an octet whose low three bits say what it is:
//   0 length bytes   received bytes (V.23 1200 bit/s)
//   1                the carrier drops: the message so far is judged
//   2 event          another receive event (TKRE_*, event % 9) without bytes
//   3                the modem takes every queued transmit block
//   4 n              the clock moves on n * 100 ms (timers)
//   5                "smsUserAbort"
//   6 length bytes   received bytes, then the carrier drops
//   7                nothing
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "layers/layers.h"
#include "tools/fuzz/layer_bench.h"

using namespace tarvik;
using namespace tarvik::fuzz;

namespace {

void push(TkChannel *channel, int event, std::span<const uint8_t> bytes = {}) {
    benchPush(channel, event, TKRS_V23_1200, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 16384) return 0;
    benchInit({&smsInterface});
    TrackedBlocks tracked;
    Reader in{data, size};
    const uint8_t options = in.byte();
    TkChannel *channel = benchChannel("line");
    if (channel == nullptr) abort();
    std::string request = (options & 1) ? R"({"command":"smsReceive")"
                                        : R"({"command":"smsSend","calledPartyNumber":"+4930123","msgText":"abc")";
    request += R"(,"jobId":"fuzz","channelName":"line","tpMessageReference":7)";
    request += std::string(R"(,"debugSms":)") + ((options & 2) ? "3" : "0");
    request += std::string(R"(,"flashSms":)") + ((options & 4) ? "1" : "0");
    benchCommand(request + "}");

    uint8_t op;
    while (in.next(&op)) {
        switch (op & 7) {
        case 0:
            push(channel, TKRE_DATA, in.counted());
            break;
        case 1: push(channel, TKRE_CARRIER_LOST); break;
        case 2: push(channel, in.byte() % 9); break;
        case 3: benchDrainTx(channel); break;
        case 4: benchAdvanceMs(in.byte() * 100); break;
        case 5: benchCommand(R"({"command":"smsUserAbort","jobId":"fuzz","channelName":"line"})"); break;
        case 6:
            push(channel, TKRE_DATA, in.counted());
            push(channel, TKRE_CARRIER_LOST);
            break;
        default: break;
        }
    }
    benchEnd();
    return 0;
}
