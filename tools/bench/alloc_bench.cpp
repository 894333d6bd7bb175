// The tracking allocator beside the C library's malloc/free it wraps: one pair per iteration,
// on one thread and on four threads at once (the list mutex is the shared cost).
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
BENCHMARK(BM_MyMallocFree)->Threads(4)->UseRealTime();
BENCHMARK(BM_LibcMallocFree)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    using namespace benchtable;
    BenchResults r = benchRun(argc, argv);
    BenchTable t("alloc", "my_malloc + my_free of 64 bytes (time per pair)", "the C library's malloc + free");
    t.row("one thread", r.time("BM_MyMallocFree"), r.time("BM_LibcMallocFree"), {Goal::atMost(Figure::time(30e-9))});
    // Four threads at once: the time per pair of all four together, which must not exceed one thread's.
    Figure one = r.time("BM_MyMallocFree");
    t.row("four threads at once", r.time("BM_MyMallocFree/real_time/threads:4"),
          r.time("BM_LibcMallocFree/real_time/threads:4"),
          {one.present ? Goal::atMost(one) : Goal::atMost(Figure::absent("one thread not measured"))});
    t.note("four threads: the goal is one thread's own time per pair (not slower in total than one)");
    return t.print();
}
