// The engine's JSON against Debian's cJSON (libcjson) in one binary, on the two hot paths of the
// control connection: parsing a channelOpen line and printing a compact status line.
// Ours lives in namespace tarvik; Debian's is the C library in the global namespace, so each call
// below names its side explicitly. Our header comes first: Debian's defines macros (cJSON_Array,
// ...) that would otherwise reach into it.
#include "runtime/json.h"

#include <cjson/cJSON.h>

#include <benchmark/benchmark.h>

#include "tools/bench/bench_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// 554 bytes: a channelOpen request with its remote SDP and an SRTP crypto attribute.
constexpr char kChannelOpen[] =
    R"({"command":"channelOpen","cmdId":"c-0017-a1b2c3d4e5f","channelName":"ch-4711",)"
    R"("mediaDriver":"g.711-rtp","localIp":"IN IP4 192.0.2.10","localPortLow":20000,)"
    R"("localPortHigh":20999,"timing":"master","msPerPkt":20,"g711PreferAlaw":1,"useRtcp":1,)"
    R"("dropRxPkt":0,"remoteSdp":"v=0\r\no=- 4711 1 IN IP4 192.0.2.20\r\ns=-\r\n)"
    R"(c=IN IP4 192.0.2.20\r\nt=0 0\r\nm=audio 30000 RTP/SAVP 8 101\r\na=rtpmap:8 PCMA/8000\r\n)"
    R"(a=rtpmap:101 telephone-event/8000\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 )"
    R"(inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\na=ptime:20\r\na=sendrecv\r\n"})";
static_assert(sizeof kChannelOpen - 1 == 554);

// 215 bytes: a status line as the engine prints it.
constexpr char kStatus[] =
    R"({"status":"102 channelClosed","errorText":"","cmdId":"c-0017","channelName":"ch-4711",)"
    R"("processId":"P1","rxPackets":15023,"txPackets":15020,"rxLost":3,"jitterMs":-12,)"
    R"("durationMs":300420,"reason":"remote hang-up BYE"})";
static_assert(sizeof kStatus - 1 == 215);

void parseTarvik(benchmark::State &state) {
    for (auto _ : state) {
        tarvik::cJSON *root = tarvik::cJSON_Parse(kChannelOpen);
        benchmark::DoNotOptimize(root);
        tarvik::cJSON_Delete(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (sizeof kChannelOpen - 1));
}

void parseDebian(benchmark::State &state) {
    for (auto _ : state) {
        ::cJSON *root = ::cJSON_Parse(kChannelOpen);
        benchmark::DoNotOptimize(root);
        ::cJSON_Delete(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (sizeof kChannelOpen - 1));
}

void printTarvik(benchmark::State &state) {
    tarvik::cJSON *root = tarvik::cJSON_Parse(kStatus);
    for (auto _ : state) {
        char *text = tarvik::cJSON_PrintUnformatted(root);
        benchmark::DoNotOptimize(text);
        tarvik::_cJSON_free(text, __func__, __LINE__);
    }
    tarvik::cJSON_Delete(root);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (sizeof kStatus - 1));
}

void printDebian(benchmark::State &state) {
    ::cJSON *root = ::cJSON_Parse(kStatus);
    for (auto _ : state) {
        char *text = ::cJSON_PrintUnformatted(root);
        benchmark::DoNotOptimize(text);
        ::cJSON_free(text);
    }
    ::cJSON_Delete(root);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (sizeof kStatus - 1));
}

// Both sides must do the same work: the same tree, the same printed text.
bool sameWork() {
    tarvik::cJSON *ours = tarvik::cJSON_Parse(kChannelOpen);
    ::cJSON *theirs = ::cJSON_Parse(kChannelOpen);
    bool ok = ours != nullptr && theirs != nullptr && (theirs->type & 0xFF) == cJSON_Object &&
              std::strcmp(tarvik::cJSON_GetObjectItem(ours, "remoteSdp")->valuestring,
                          ::cJSON_GetObjectItem(theirs, "remoteSdp")->valuestring) == 0;
    tarvik::cJSON_Delete(ours);
    ::cJSON_Delete(theirs);

    tarvik::cJSON *ourStatus = tarvik::cJSON_Parse(kStatus);
    ::cJSON *theirStatus = ::cJSON_Parse(kStatus);
    char *a = tarvik::cJSON_PrintUnformatted(ourStatus);
    char *b = ::cJSON_PrintUnformatted(theirStatus);
    ok = ok && a != nullptr && b != nullptr && std::strcmp(a, kStatus) == 0 && std::strcmp(b, kStatus) == 0;
    tarvik::_cJSON_free(a, __func__, __LINE__);
    ::cJSON_free(b);
    tarvik::cJSON_Delete(ourStatus);
    ::cJSON_Delete(theirStatus);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    using namespace benchtable;
    if (!sameWork()) {
        std::fprintf(stderr, "json_bench: the two libraries do not read or print the samples alike\n");
        return 1;
    }
    benchmark::RegisterBenchmark("parse/tarvik", parseTarvik);
    benchmark::RegisterBenchmark("parse/cJSON", parseDebian);
    benchmark::RegisterBenchmark("print/tarvik", printTarvik);
    benchmark::RegisterBenchmark("print/cJSON", printDebian);
    BenchResults r = benchRun(argc, argv);
    BenchTable t("json", "the engine's JSON (time per document)", std::string("Debian cJSON ") + ::cJSON_Version());
    t.row("parse a channelOpen line (554 bytes)", r.time("parse/tarvik"), r.time("parse/cJSON"),
          {Goal::ratioAtMost(0.67)});
    t.row("print a status line (215 bytes)", r.time("print/tarvik"), r.time("print/cJSON"),
          {Goal::ratioAtMost(0.75)});
    return t.print();
}
