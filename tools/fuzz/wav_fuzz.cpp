// Fuzzes the WAV chunk walk with a recording file found where a SIPREC job is told to record: the
// job continues a two-channel A-law WAV file behind its audio (any other file is left alone), so
// the bytes go through "record", the audio of both legs, "truncate" when asked, and
// "stopRecording", which patches the header in place. A file that the job continued must be one
// it continues again. The file is also read with the header readers.
//
// The first octet picks what the job does: bit 0 "truncate" during the recording, bit 1 no audio
// at all, bit 2 a second "record"/"stopRecording" round. The rest is the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "layers/audio_out.h"
#include "layers/layers.h"
#include "runtime/wav.h"
#include "tools/fuzz/layer_bench.h"

using namespace tarvik;
using namespace tarvik::fuzz;

namespace {

void readHeaders(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return;
    WavHeaderInfo info{};
    (void)wavReadHeader(f, &info);
    int dataChunkSize = 0, encoding = 0, channels = 0;
    long dataStart = 0, dataLength = 0;
    (void)wavAnalyse(f, &dataChunkSize, &dataStart, &dataLength, &encoding, &channels);
    fclose(f);
}

bool refused() { return benchLastSent.find("Could not open recording file") != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static bool once = false;
    if (!once) {
        audioOutUseNullSink(1, nullptr);
        once = true;
    }
    benchInit({&sipRecInterface});
    TrackedBlocks tracked;
    const uint8_t options = data[0];
    const std::string path = benchWriteFile("rec.wav", {data + 1, size - 1});
    readHeaders(path);

    TkChannel *in = benchChannel("in");
    TkChannel *out = benchChannel("out");
    if (in == nullptr || out == nullptr) abort();
    const std::string base = R"(,"jobId":"fuzz","inboundChannelName":"in","outboundChannelName":"out",)"
                             R"("audioSink":"","recordingFile":")" + path + "\"}";
    auto job = [&](const char *command) { benchCommand(std::string(R"({"command":")") + command + "\"" + base); };
    job("selectChannels");
    const int rounds = (options & 4) ? 2 : 1;
    bool continued = false;
    for (int round = 0; round < rounds; round++) {
        job("record");
        if (refused()) {
            if (continued) benchFail("a recording the job continued is refused the next time");
            break;
        }
        continued = true;
        if (!(options & 2)) {
            const uint8_t inbound[160] = {0x11}, outbound[160] = {0x22};
            for (int i = 0; i < 6; i++) {
                tkMdmPushRx(in, inbound, sizeof inbound, tkRxEvent(TKRE_DATA, TKRS_VXX));
                tkMdmPushRx(out, outbound, sizeof outbound, tkRxEvent(TKRE_DATA, TKRS_VXX));
                if (i == 2 && (options & 1)) job("truncate");
            }
        }
        job("stopRecording");
        readHeaders(path);
    }
    job("sipRecUserAbort");
    benchEnd();
    return 0;
}
