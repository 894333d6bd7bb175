// The tracking allocator beside the C library's malloc/free it wraps: one pair per iteration,
// on one thread and on four threads at once (the list mutex is the shared cost).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "runtime/my_malloc.h"

namespace {

void BM_MyMallocFree(benchmark::State &state) {
    for (auto _ : state) {
        void *p = tarvik::my_malloc(64, "bench", __LINE__);
        benchmark::DoNotOptimize(p);
        tarvik::my_free(p, "bench", __LINE__);
    }
}

void BM_LibcMallocFree(benchmark::State &state) {
    for (auto _ : state) {
        void *p = malloc(64 + sizeof(tarvik::MyMallocHeader));
        benchmark::DoNotOptimize(p);
        free(p);
    }
}

BENCHMARK(BM_MyMallocFree);
BENCHMARK(BM_LibcMallocFree);
BENCHMARK(BM_MyMallocFree)->Threads(4)->UseRealTime();
BENCHMARK(BM_LibcMallocFree)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
