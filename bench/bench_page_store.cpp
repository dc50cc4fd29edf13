// The cost of the page store's own work, where it could grow with what the
// host holds:
//  - TakeBesideBlocksHandedOut: a take of 1 MiB that no kept block serves
//    while 2 MiB are kept (16 blocks apart), with 1,000, 10,000 and 40,000
//    blocks of 128 KiB handed out. Goal: at most twice the cost at 40,000
//    blocks as at 1,000.
//  - StrictTakeAndGiveAtMappings: under strict overcommit (forced), a take
//    and give of 1 MiB while more than the budget lies free inside the
//    regions, with the process at 1,000 mappings and at 830 below the
//    system's limit (vm.max_map_count; 64,700 at its default), too few to
//    spare for holes. Goal: at most twice the cost near the limit as at
//    1,000.
//  - IdleGiveBackOfKeptBlocks: 1,000 or 4,000 blocks of 136 KiB given
//    back side by side (every other one first, so that their ages
//    interleave; beyond the budget the gives themselves hand back the
//    longest unused), then, 2 s on, one call that finds them due, and
//    calls after it until nothing is due, each a release_idle 2 s on (what
//    a host's next take or give finds due) with a take and give of a 300
//    KiB block. Reports that first call's time, the number of calls (the
//    first included), the time of those after it and the slowest of them.
//    Goal: each call at most 25 ms.
//  - BudgetGiveBackAfterManyBlocks: 3,000 blocks of 136 KiB given back,
//    then a block of 192 MiB: the time of that give (the longest unused
//    beyond the budget go back, one share of them), and the slowest of the
//    small gives.
//  - GiveBackEverythingBesideBlocksHandedOut: release_kept() (what a take
//    with no room does first) with 16 blocks kept and 100 or 40,000 handed
//    out. Goal: it walks the free stretches alone, whatever is handed out.
// On a machine others use, compare medians:
//   ./bench_page_store --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// The same file builds against an earlier tree's sources for a comparison
// in one run (it uses only take, give, release_idle, idle_due, release_kept
// and assume_strict_overcommit):
//   g++ -O2 -std=c++17 -I<tree>/src bench/bench_page_store.cpp <tree>/src/pool/page_store.cpp
//       <tree>/src/pool/page_memory.cpp -o bench_page_store -lbenchmark -lpthread   (one line)
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "pool/page_store.h"

namespace {

constexpr size_t kKiB = size_t(1) << 10, kMiB = size_t(1) << 20;

void BM_TakeBesideBlocksHandedOut(benchmark::State& state) {
    page_store::release_kept();
    std::vector<void*> held;
    for (int64_t i = 0; i < state.range(0); ++i) held.push_back(page_store::take(128 * kKiB).p);
    // 16 of them given back, none beside another: 2 MiB kept, no stretch
    // or run of them holding 1 MiB.
    for (size_t i = 0; i < 16; ++i) {
        page_store::give(held[i * held.size() / 16]);
        held[i * held.size() / 16] = nullptr;
    }
    for (auto _ : state) {
        held.push_back(page_store::take(kMiB).p);  // fresh, after a look at the kept ones
        if (!held.back()) return state.SkipWithError("no room");
    }
    for (void* p : held)
        if (p) page_store::give(p);
    page_store::release_kept();
}
BENCHMARK(BM_TakeBesideBlocksHandedOut)
    ->ArgName("handed_out")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(40000)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void BM_IdleGiveBackOfKeptBlocks(benchmark::State& state) {
    for (auto _ : state) {
        page_store::release_kept();
        std::vector<void*> blocks;
        for (int64_t i = 0; i < state.range(0); ++i) {
            blocks.push_back(page_store::take(136 * kKiB).p);
            if (!blocks.back()) return state.SkipWithError("no room");
            std::memset(blocks.back(), 1, 136 * kKiB);
        }
        for (size_t i = 0; i < blocks.size(); i += 2) page_store::give(blocks[i]);
        for (size_t i = 1; i < blocks.size(); i += 2) page_store::give(blocks[i]);
        // 2 s on, as a host's next calls see it: one call here, then the
        // other thread's takes and gives do the rest.
        const auto later = Clock::now() + page_store::kIdleRelease;
        const int64_t laterTicks = later.time_since_epoch().count();
        auto due = [&] {
            const int64_t d = page_store::idle_due.load();
            return d != 0 && d <= laterTicks;
        };
        const auto t = Clock::now();
        page_store::release_idle(later);
        const double first = ms_since(t);
        double worst = 0;
        int calls = 1;
        const auto begun = Clock::now();
        for (; due() && calls < 100000; ++calls) {
            const auto t2 = Clock::now();
            page_store::release_idle(later);  // what the take and give below find due
            const page_store::Block b = page_store::take(300 * kKiB);
            static_cast<char*>(b.p)[0] = 1;
            page_store::give(b.p);
            worst = std::max(worst, ms_since(t2));
        }
        state.counters["first_call_ms"] = first;
        state.counters["calls"] = calls;
        state.counters["then_ms"] = ms_since(begun);
        state.counters["worst_call_after_ms"] = worst;
        page_store::release_kept();
    }
}
BENCHMARK(BM_IdleGiveBackOfKeptBlocks)
    ->ArgName("blocks")
    ->Arg(1000)
    ->Arg(4000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_BudgetGiveBackAfterManyBlocks(benchmark::State& state) {
    for (auto _ : state) {
        page_store::release_kept();
        std::vector<void*> blocks;
        for (int i = 0; i < 3000; ++i) {
            blocks.push_back(page_store::take(136 * kKiB).p);
            if (!blocks.back()) return state.SkipWithError("no room");
            std::memset(blocks.back(), 1, 136 * kKiB);
        }
        const page_store::Block large = page_store::take(192 * kMiB);
        if (!large.p) return state.SkipWithError("no room");
        std::memset(large.p, 1, large.room);
        double worstSmall = 0;
        for (void* p : blocks) {
            const auto t = Clock::now();
            page_store::give(p);
            worstSmall = std::max(worstSmall, ms_since(t));
        }
        const auto t = Clock::now();
        page_store::give(large.p);
        state.counters["large_give_ms"] = ms_since(t);
        state.counters["small_give_worst_ms"] = worstSmall;
        page_store::release_kept();
    }
}
BENCHMARK(BM_BudgetGiveBackAfterManyBlocks)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_GiveBackEverythingBesideBlocksHandedOut(benchmark::State& state) {
    page_store::release_kept();
    std::vector<void*> held;
    for (int64_t i = 0; i < state.range(0); ++i) held.push_back(page_store::take(128 * kKiB).p);
    std::vector<void*> kept;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 16; ++i) kept.push_back(page_store::take(128 * kKiB).p);
        for (void* p : kept) page_store::give(p);
        kept.clear();
        state.ResumeTiming();
        page_store::release_kept();
    }
    for (void* p : held) page_store::give(p);
    page_store::release_kept();
}
BENCHMARK(BM_GiveBackEverythingBesideBlocksHandedOut)
    ->ArgName("handed_out")
    ->Arg(100)
    ->Arg(40000)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

long mappings() {
    long lines = 0;
    if (FILE* f = std::fopen("/proc/self/maps", "r")) {
        for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
        std::fclose(f);
    }
    return lines;
}

// Mappings of the host's own, none merged with another: one reservation
// with every other page made readable. Gone with the object.
struct HostMappings {
    char* base = nullptr;
    size_t bytes = 0;
    explicit HostMappings(long count) {
        if (count <= 0) return;
        bytes = (size_t(count) + 1) * 4096;
        base = static_cast<char*>(mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base == MAP_FAILED) base = nullptr;
        for (size_t p = 1; base && (p + 2) * 4096 <= bytes; p += 2) mprotect(base + p * 4096, 4096, PROT_READ);
    }
    ~HostMappings() {
        if (base) munmap(base, bytes);
    }
};

long read_number(const char* path) {
    long n = -1;
    if (FILE* f = std::fopen(path, "r")) {
        if (std::fscanf(f, "%ld", &n) != 1) n = -1;
        std::fclose(f);
    }
    return n;
}

// args: the mappings the process holds, or (0) 830 below the system's limit
void BM_StrictTakeAndGiveAtMappings(benchmark::State& state) {
    const long limit = read_number("/proc/sys/vm/max_map_count");
    const long target = state.range(0) > 0 ? state.range(0) : limit - 830;
    if (limit <= 0 || target > limit) return state.SkipWithError("vm.max_map_count unknown");
    page_store::release_kept();
    page_store::assume_strict_overcommit(true);
    // 600 blocks of 1 MiB, two of every three given back: 400 MiB free
    // inside the regions, beyond the 256 MiB budget.
    std::vector<void*> blocks;
    for (int i = 0; i < 600; ++i) {
        blocks.push_back(page_store::take(kMiB).p);
        if (!blocks.back()) return state.SkipWithError("no room");
        static_cast<char*>(blocks.back())[0] = 1;
    }
    const HostMappings host(target - mappings());
    for (size_t i = 0; i < blocks.size(); ++i)
        if (i % 3 != 0) page_store::give(blocks[i]);
    state.counters["mappings"] = double(mappings());
    for (auto _ : state) {
        const page_store::Block b = page_store::take(kMiB);
        if (!b.p) return state.SkipWithError("no room");
        static_cast<char*>(b.p)[0] = 1;
        page_store::give(b.p);
    }
    for (size_t i = 0; i < blocks.size(); i += 3) page_store::give(blocks[i]);
    page_store::release_kept();
    page_store::assume_strict_overcommit(false);
}
BENCHMARK(BM_StrictTakeAndGiveAtMappings)->ArgName("mappings")->Arg(1000)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
