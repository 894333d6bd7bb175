// The tracking allocator beside the C library's malloc/free it wraps: one pair per iteration,
// on one thread and on four threads at once (each thread then stamps its blocks by the clock).
// The C library's pair is the peer, the same allocation without the tracking. It is no floor:
// a small block our allocator frees is kept for its thread's next one, so our pairs call the C
// library only when that keep is empty or full.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "runtime/my_malloc.h"
#include "tools/bench/bench_table.h"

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
BENCHMARK(BM_MyMallocFree)->Threads(4);
BENCHMARK(BM_LibcMallocFree)->Threads(4);

}  // namespace

int main(int argc, char **argv) {
    using namespace benchtable;
    BenchResults r = benchRun(argc, argv);
    BenchTable t("alloc", "my_malloc + my_free of 64 bytes (CPU time per pair)",
                 "the C library's malloc + free of the same block");
    t.row("one thread", r.time("BM_MyMallocFree"), r.time("BM_LibcMallocFree"), {Goal::ratioAtMost(2.0)});
    t.row("four threads at once", r.time("BM_MyMallocFree/threads:4"), r.time("BM_LibcMallocFree/threads:4"),
               {Goal::ratioAtMost(2.0)});
    return t.print();
}
