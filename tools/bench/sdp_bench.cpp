// The association tree's path lookup, as the payload map and SRTP keying use it on every SDP,
// and the SDP parse of a typical offer. The lookup should stay within about 150 ns and allocate
// nothing: the allocs_per_get counter counts every malloc made while it runs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "media/sdp.h"
#include "runtime/assoc_tree.h"
#include "tools/bench/bench_table.h"

extern "C" void *__libc_malloc(size_t size);

namespace {
std::atomic<long> mallocCalls{0};
}

// Counts the calls and hands them to the C library's allocator.
extern "C" void *malloc(size_t size) {
    mallocCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

using namespace tarvik;

namespace {

// A softphone's offer with SRTP, about 600 bytes.
const char kOffer[] =
    "v=0\r\n"
    "o=- 3905632221 3905632222 IN IP4 192.168.1.20\r\n"
    "s=softphone 5.1\r\n"
    "c=IN IP4 192.168.1.20\r\n"
    "t=0 0\r\n"
    "m=audio 40000 RTP/SAVP 9 8 0 101\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4\r\n"
    "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj|2^20|1:32\r\n"
    "a=rtcp:40001 IN IP4 192.168.1.20\r\n"
    "a=ptime:20\r\n"
    "a=maxptime:150\r\n"
    "a=sendrecv\r\n"
    "a=ssrc:1234567890 cname:a8f3c2e1@softphone\r\n"
    "a=x-softphone-build:5.1.2.34567\r\n";

void BM_AssocTreeGetThreeParts(benchmark::State &state) {
    AssocTreeElement *tree = sdpParseMsg(kOffer, static_cast<int>(strlen(kOffer)));
    if (tree == nullptr) {
        state.SkipWithError("offer does not parse");
        return;
    }
    long before = mallocCalls.load();
    for (auto _ : state) benchmark::DoNotOptimize(assocTreeGet(tree, "MediaDescription:0:Protocol"));
    state.counters["allocs_per_get"] =
        benchmark::Counter(static_cast<double>(mallocCalls.load() - before) / static_cast<double>(state.iterations()));
    sdpParseFree(tree);
}
BENCHMARK(BM_AssocTreeGetThreeParts);

void BM_SdpParseOffer(benchmark::State &state) {
    const int length = static_cast<int>(strlen(kOffer));
    long before = mallocCalls.load();
    for (auto _ : state) {
        AssocTreeElement *tree = sdpParseMsg(kOffer, length);
        benchmark::DoNotOptimize(tree);
        sdpParseFree(tree);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
    state.counters["allocs_per_parse"] =
        benchmark::Counter(static_cast<double>(mallocCalls.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SdpParseOffer);

}  // namespace

int main(int argc, char **argv) {
    using namespace benchtable;
    BenchResults r = benchRun(argc, argv);
    BenchTable t("sdp", "the association tree and the SDP parser", "");
    t.row("assocTreeGet of a three-part path", r.time("BM_AssocTreeGetThreeParts"), Figure::none(),
          {Goal::atMost(Figure::time(150e-9))});
    t.row("allocations per assocTreeGet", r.counter("BM_AssocTreeGetThreeParts", "allocs_per_get", Kind::Count),
          Figure::none(), {Goal::atMost(Figure::count(0, ""))});
    t.row("sdpParseMsg of a typical offer", r.time("BM_SdpParseOffer"), Figure::none());
    t.row("allocations per parse", r.counter("BM_SdpParseOffer", "allocs_per_parse", Kind::Count), Figure::none());
    return t.print();
}
