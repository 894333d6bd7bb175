// Fuzzes the T.30 layer with what comes from the line: a fax job ("faxReceive", or "faxSend" of a
// small document) on a channel, fed the events a modem pushes up (V.21 frames, ECM frames of the
// page, training and page data, carrier losses), with the transmit queue taken off as the modem
// would and the timers run as the clock moves. The page and document workers run for real and
// write into the temporary folder; every BFF file a reception leaves there must be a valid
// document. Every V.21 frame is also decoded on a job of its own.
//
// The first octet picks the job: bits 0-1 the command (0, 1 faxReceive; 2 faxSend; 3 faxReceive
// with BFT), bit 2 ECM, bit 3 fine resolution, bit 4 the T.30 debug level 3, bit 5 MH instead of
// MMR, bit 6 a channel that the layer takes for T.38. Then records, each an octet whose low three bits say what it is:
//   0 event signal length bytes   a receive event (TKRE_*, event % 9) with its signal and bytes
//   1 length bytes                a V.21 frame: flags, then the frame ending with its bytes
//   2 length bytes                a frame whose bytes come as data, then its end
//   3                             the carrier drops
//   4                             the modem takes every queued transmit block
//   5 n                           the clock moves on n * 100 ms (timers)
//   6                             the workers' jobs come back
//   7                             "faxUserAbort"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "faxdoc/bff.h"
#include "t30/t30.h"
#include "t30/t30_int.h"
#include "tools/fuzz/layer_bench.h"

using namespace tarvik;
using namespace tarvik::fuzz;

namespace {

// A one-page document of white lines, as "faxSend" reads it.
void writeDocument(const std::string &path) {
    BffStream *page = BffStreamCreate();
    BffStreamAddSop(page);
    for (int i = 0; i < 20; i++) {
        BffStreamAddSol(page, 2);
        BffStreamAddRun(page, BFF_LINE_WIDTH);
    }
    BffStreamAddEop(page);
    const int32_t size = BffStreamGetUsedSize(page);
    BffStreamUpdateSop(page, 0, size);
    BffStream *doc = BffStreamCreate();
    BffStreamAddStream(doc, page);
    BffStreamAddEod(doc, size);
    if (FILE *f = fopen(path.c_str(), "wb")) {
        (void)BffStreamWriteToFile(doc, f);
        fclose(f);
    }
    BffStreamDelete(page);
    BffStreamDelete(doc);
}

// The frame decoded on a job that has seen nothing, as every state's V.21 reception decodes it.
void decodeAlone(std::span<const uint8_t> frame) {
    static auto *t = static_cast<T30Instance *>(calloc(1, sizeof(T30Instance)));
    memset(t, 0, sizeof *t);
    t->command.bps = 14400;
    t->command.coding2D = t->command.ecm = t->command.fineResolution = 1;
    t->command.maxCompression = T30_T6_MMR;
    t->ecmRx.ppsFrameCount = -1;
    t->v21.len = static_cast<int32_t>(frame.size());
    memcpy(t->v21.frame, frame.data(), frame.size());
    (void)analyzeV21Frame(t);
}

void keepReason(void *user, const char *message) { *static_cast<std::string *>(user) = message; }

// A received document as the receive worker leaves it at the end of the job.
void checkReceived(const std::string &path) {
    if (!path.ends_with(".bff") || path.ends_with("/send.bff")) return;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return;
    BffStream *s = BffStreamReadFromFile(f);
    fclose(f);
    if (s == nullptr) return;
    std::string why;
    const int invalid = BffValidate(s, keepReason, &why);
    BffStreamDelete(s);
    if (invalid != 0) {
        std::fprintf(stderr, "t30_fuzz: received %s is no valid BFF document: %s\n", path.c_str(), why.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 16384) return 0;
    const std::string &dir = benchInit({&t30Interface});
    TrackedBlocks tracked;
    Reader in{data, size};
    const uint8_t options = in.byte();
    const int kind = options & 3;
    TkChannel *channel = benchChannel("line", (options & 64) != 0);
    if (channel == nullptr) abort();
    if (kind == 2) writeDocument(dir + "/send.bff");
    std::string request = std::string(R"({"command":")") + (kind == 2 ? "faxSend" : "faxReceive") +
                          R"(","jobId":"fuzz","channelName":"line","imagePath":")" + dir + "\"";
    if (kind == 2) request += R"(,"bffFile":"send.bff","header":0)";
    request += std::string(R"(,"ecm":)") + ((options & 4) ? "1" : "0");
    request += std::string(R"(,"fineResolution":)") + ((options & 8) ? "1" : "0");
    request += std::string(R"(,"debugT30":)") + ((options & 16) ? "3" : "0");
    request += std::string(R"(,"maxCompression":")") + ((options & 32) ? "T.4-MH" : "T.6-MMR") + "\"";
    if (kind == 3) request += R"(,"enableBft":1)";
    benchCommand(request + "}");

    uint8_t op;
    while (in.next(&op)) {
        std::span<const uint8_t> bytes;
        switch (op & 7) {
        case 0: {
            const int event = in.byte() % 9;
            const int signal = in.byte() % 20;
            benchPush(channel, event, signal, in.counted());
            break;
        }
        case 1:
            bytes = in.counted();
            if (bytes.size() <= T30_V21_MAX) decodeAlone(bytes);
            benchPush(channel, TKRE_FLAGS, TKRS_V21);
            benchPush(channel, TKRE_FRAME_OK, TKRS_V21, bytes);
            break;
        case 2:
            benchPush(channel, TKRE_DATA, (op >> 3) % 20, in.counted());
            benchPush(channel, TKRE_FRAME_OK, (op >> 3) % 20);
            break;
        case 3: benchPush(channel, TKRE_CARRIER_LOST, (op >> 3) % 20); break;
        case 4: benchDrainTx(channel); break;
        case 5: benchAdvanceMs(in.byte() * 100); break;
        case 6: benchRunLoop(); break;
        case 7:
            benchCommand(R"({"command":"faxUserAbort","jobId":"fuzz","channelName":"line","imagePath":"-"})");
            break;
        }
    }
    benchEnd(checkReceived);
    return 0;
}
