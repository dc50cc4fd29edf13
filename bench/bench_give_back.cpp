// What giving freed pages back costs a host, each scenario in a child
// process of its own (the library fresh, its figures its own). Every child
// first lets the library come to rest (2.5 s and one call: its start-up
// work done, nothing kept). Times are in ms; "worst" and "median" are over
// one run, and a comparison takes the median of three runs
// (--benchmark_repetitions=3).
//  - CropsFreedThenIdle: 1,900 pictures of 256 x 180 RGB loaded from a
//    buffer, every other one freed, then the rest; a second thread starts
//    loading and freeing 300 x 300 pictures in a loop, and after 2.1 s the
//    main thread makes one ZEVA_GetVersionInfo. Figures: that call's time,
//    the second thread's worst and median load + free over the rounds from
//    just before the call to 1 s after it, and its worst over the whole
//    time since the frees (the pages given back at 2 s wherever they go).
//  - LargeFreeAfterSmall: one 8192 x 8192 RGB picture loaded (the host's
//    own buffer freed at once), then a second thread loads and frees 300 x
//    300 pictures throughout; 3,000 crops of 256 x 180 loaded, then freed
//    one by one, each free timed, then the large picture freed. Figures: the
//    large free, the worst and the total of the small frees, the second
//    thread's worst and median load + free up to 1 s after the large free,
//    and its worst from then to 3 s after it (the give-back at 2 s).
//  - LockedHostAfterCrops: a host that locks its memory
//    (mlockall(MCL_CURRENT | MCL_FUTURE), as real-time and audio hosts do;
//    the system then refuses to take locked pages back with MADV_DONTNEED)
//    loads and frees 1,900 crops and idles 2.5 s. Figures: a
//    ZEVA_GetVersionInfo's median and worst before anything was loaded,
//    the first call after the idle, and the median and worst of 200 calls
//    1 s and 3 s after that one.
//  - LockedHostCalls: the same host with 200 freed crops, 2.5 s idle, then
//    4,000 ZEVA_GetVersionInfo calls: their total, median and worst, the
//    madvise calls made and refused during them, and a call's median
//    before anything was loaded.
//  - DataLimit: a data limit of 420 MiB (as `ulimit -d`, set before
//    ZEVA_Initialize); 300 pictures of 600 x 555 RGB (999,000 bytes) loaded,
//    every tenth kept, the rest freed, 2.5 s idle with no library call (or,
//    call_after_idle=1, one ZEVA_GetVersionInfo after it), then the host
//    mallocs 250 MB and writes it. Figures: VmData in MiB above its level
//    before the pictures right after the frees, after the idle and after
//    the call; whether the malloc succeeded (1/0); loads that failed; and
//    that level itself.
// Goals: each time of the first two (the call, the large free, each small
// free, the second thread's worst) at most 25 ms on 8 cores as a median of
// three runs; a call after the system refused to take pages back costs
// what it costs with nothing kept (at most 0.02 ms); the host's malloc
// under the data limit succeeds.
//
// Every scenario also counts the madvise and munmap calls (and the madvise
// calls that failed, and those that purge pages, MADV_DONTNEED, as against
// the library's MADV_POPULATE_WRITE for fresh pages and the like) its
// child made up to ZEVA_Finalize through the C
// library's functions, which this program replaces with counting ones: the
// library's and the host's own, not those the heap makes inside the C
// library (count every call by hand with
// `strace -f -c -e trace=madvise,munmap ./bench_give_back --benchmark_filter=...`).
//
// Only the C interface is used, so the same file builds against any tree's
// libzeva.so for a comparison in one run:
//   g++ -O2 -std=c++17 -Wall -Wextra -I<tree>/include -Ibench bench/bench_give_back.cpp
//       -o <tree>/build/bench_give_back -L<tree>/build -Wl,-rpath,<tree>/build -lzeva -lbenchmark -lpthread
//   (one line; bench/compare-trees.sh TREE... does it for each tree and
//   runs them). Run by hand from the build folder:
//   ./bench_give_back --benchmark_repetitions=3 --benchmark_display_aggregates_only=true
// The console writes figures under 1 with SI prefixes (12.3m is 0.0123);
// --benchmark_out=FILE.json keeps them whole.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "child_scenarios.h"
#include "zeva.h"

namespace {

std::atomic<long> g_madvise{0}, g_madvise_failed{0}, g_purges{0}, g_munmap{0};

}  // namespace

// The counting replacements: the executable's definitions come before the C
// library's for the library's calls too.
extern "C" int madvise(void* addr, size_t length, int advice) noexcept {
    g_madvise.fetch_add(1, std::memory_order_relaxed);
    if (advice == MADV_DONTNEED) g_purges.fetch_add(1, std::memory_order_relaxed);
    const long r = syscall(SYS_madvise, addr, length, advice);
    if (r != 0) g_madvise_failed.fetch_add(1, std::memory_order_relaxed);
    return int(r);
}

extern "C" int munmap(void* addr, size_t length) noexcept {
    g_munmap.fetch_add(1, std::memory_order_relaxed);
    return int(syscall(SYS_munmap, addr, length));
}

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Spread {
    double worst = 0, median = 0;
};

Spread spread(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.worst = v.back();
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return s;
}

// A host's RGB rows.
struct Rgb {
    int w, h;
    std::vector<unsigned char> bytes;
    Rgb(int width, int height) : w(width), h(height), bytes(size_t(width) * size_t(height) * 3) {
        const size_t row = size_t(width) * 3;
        for (size_t x = 0; x < row; ++x) bytes[x] = (unsigned char)(x * 7);
        for (size_t y = 1; y < size_t(height); ++y) std::memcpy(&bytes[y * row], &bytes[(y - 1) * row + 3], row - 3);
    }
};

int load(ZEVA_ImageHandle* h, const Rgb& rgb) {
    return ZEVA_LoadImageFromBuffer(h, rgb.bytes.data(), rgb.w, rgb.h, rgb.w * 3, ZEVA_LAYOUT_RGB24);
}

// Loads a picture the scenario needs; a failure ends the child (reported
// as skipped with the status).
void must_load(ZEVA_ImageHandle* h, const Rgb& rgb) {
    const int status = load(h, rgb);
    if (status == ZEVA_SUCCESS) return;
    char why[80];
    std::snprintf(why, sizeof why, "loading a %d x %d picture returned %d", rgb.w, rgb.h, status);
    skip_child(why);
}

void version_call() {
    const char* text = nullptr;
    ZEVA_GetVersionInfo(&text);
}

double timed_version_call() {
    const auto t0 = Clock::now();
    version_call();
    return ms(Clock::now() - t0);
}

Spread timed_version_calls(int n) {
    std::vector<double> times(size_t(n), 0.0);
    for (double& t : times) t = timed_version_call();
    return spread(times);
}

// The library at rest: its start-up work done, nothing kept.
void library_at_rest() {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    version_call();
}

// Runs `scenario` (which starts the library) in a child process, as
// in_child does; its figures are followed by the madvise and munmap counts
// of its run, taken before the library shuts down.
template <class Scenario>
void counted_child(benchmark::State& state, std::vector<const char*> names, Scenario scenario) {
    const size_t n = names.size();
    names.insert(names.end(), {"madvise", "madvise_failed", "madvise_dontneed", "munmap"});
    in_child(state, names, [&](double* f) {
        scenario(f);
        f[n] = double(g_madvise.load());
        f[n + 1] = double(g_madvise_failed.load());
        f[n + 2] = double(g_purges.load());
        f[n + 3] = double(g_munmap.load());
        ZEVA_Finalize();
    });
}

// A second host thread that loads and frees one picture after another
// until stopped, keeping when each round began and ended.
class SecondThread {
public:
    explicit SecondThread(const Rgb& rgb) : rgb_(rgb), rounds_(size_t(1) << 20) {
        thread_ = std::thread([this] { run(); });
    }
    ~SecondThread() { stop(); }

    void stop() {
        if (!thread_.joinable()) return;
        stop_.store(true);
        thread_.join();
    }

    // Stops; a load that failed (its round measured nothing) skips the
    // scenario.
    void stop_checked() {
        stop();
        if (failed_ > 0) skip_child("the second thread could not load its pictures");
    }

    // The rounds that overlap [from, to], in ms (after stop()).
    Spread over(Clock::time_point from, Clock::time_point to) const {
        std::vector<double> times;
        for (size_t i = 0; i < count_; ++i)
            if (rounds_[i].end >= from && rounds_[i].begin <= to)
                times.push_back(ms(rounds_[i].end - rounds_[i].begin));
        return spread(times);
    }

private:
    struct Round {
        Clock::time_point begin, end;
    };

    void run() {
        while (!stop_.load(std::memory_order_relaxed)) {
            const auto begin = Clock::now();
            ZEVA_ImageHandle h = 0;
            if (load(&h, rgb_) != ZEVA_SUCCESS) ++failed_;
            ZEVA_FreeImage(h);
            if (count_ < rounds_.size()) rounds_[count_++] = {begin, Clock::now()};
        }
    }

    const Rgb& rgb_;
    std::vector<Round> rounds_;
    size_t count_ = 0, failed_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void crops_freed_then_idle(double* f) {
    ZEVA_Initialize();
    const Rgb crop(256, 180), other(300, 300);
    library_at_rest();
    std::vector<ZEVA_ImageHandle> crops(1900, 0);
    for (ZEVA_ImageHandle& h : crops) must_load(&h, crop);
    for (size_t i = 0; i < crops.size(); i += 2) ZEVA_FreeImage(crops[i]);
    for (size_t i = 1; i < crops.size(); i += 2) ZEVA_FreeImage(crops[i]);
    SecondThread second(other);
    const auto started = Clock::now();
    sleep_until(started + std::chrono::milliseconds(2100));
    const auto before = Clock::now();
    version_call();
    const auto after = Clock::now();
    sleep_until(after + std::chrono::seconds(1));
    second.stop_checked();
    f[0] = ms(after - before);
    const Spread window = second.over(before, after + std::chrono::seconds(1));
    f[1] = window.worst;
    f[2] = window.median;
    f[3] = second.over(started, after + std::chrono::seconds(1)).worst;
}

void BM_CropsFreedThenIdle(benchmark::State& state) {
    counted_child(state, {"call_ms", "second_worst_ms", "second_median_ms", "second_worst_since_frees_ms"},
                  crops_freed_then_idle);
}
BENCHMARK(BM_CropsFreedThenIdle)->Iterations(1)->Unit(benchmark::kSecond);

void large_free_after_small(double* f) {
    ZEVA_Initialize();
    const Rgb crop(256, 180), other(300, 300);
    library_at_rest();
    ZEVA_ImageHandle large = 0;
    {
        const Rgb rgb(8192, 8192);
        must_load(&large, rgb);
    }  // the host's own copy goes before the timed part
    SecondThread second(other);
    const auto started = Clock::now();
    std::vector<ZEVA_ImageHandle> crops(3000, 0);
    for (ZEVA_ImageHandle& h : crops) must_load(&h, crop);
    std::vector<double> frees;
    frees.reserve(crops.size());
    for (ZEVA_ImageHandle h : crops) {
        const auto t0 = Clock::now();
        ZEVA_FreeImage(h);
        frees.push_back(ms(Clock::now() - t0));
    }
    const auto t0 = Clock::now();
    ZEVA_FreeImage(large);
    const auto freed = Clock::now();
    sleep_until(freed + std::chrono::seconds(3));
    second.stop_checked();
    f[0] = ms(freed - t0);
    f[1] = spread(frees).worst;
    f[2] = 0;
    for (double t : frees) f[2] += t;
    const Spread during = second.over(started, freed + std::chrono::seconds(1));
    f[3] = during.worst;
    f[4] = during.median;
    f[5] = second.over(freed + std::chrono::seconds(1), freed + std::chrono::seconds(3)).worst;
}

void BM_LargeFreeAfterSmall(benchmark::State& state) {
    counted_child(state,
                  {"large_free_ms", "small_free_worst_ms", "small_frees_total_ms", "second_worst_ms",
                   "second_median_ms", "second_worst_1s_3s_ms"},
                  large_free_after_small);
}
BENCHMARK(BM_LargeFreeAfterSmall)->Iterations(1)->Unit(benchmark::kSecond);

// Locks all of the child's memory, now and later, raising the soft limit on
// locked memory to the hard one if that is what stood in the way; skips the
// benchmark when the system still refuses.
void lock_memory() {
    if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0) return;
    int error = errno;
    rlimit limit{};
    if (getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_MEMLOCK, &limit) == 0 && mlockall(MCL_CURRENT | MCL_FUTURE) == 0) return;
        error = errno;
    }
    char why[200];
    std::snprintf(why, sizeof why, "mlockall refused (%s; RLIMIT_MEMLOCK hard limit %llu KiB)", std::strerror(error),
                  limit.rlim_max == RLIM_INFINITY ? ~0ull : (unsigned long long)(limit.rlim_max / 1024));
    skip_child(why);
}

void locked_host_after_crops(double* f) {
    lock_memory();
    ZEVA_Initialize();
    const Rgb crop(256, 180);
    library_at_rest();
    const Spread empty = timed_version_calls(200);
    f[0] = empty.median;
    f[1] = empty.worst;
    std::vector<ZEVA_ImageHandle> crops(1900, 0);
    for (ZEVA_ImageHandle& h : crops) must_load(&h, crop);
    for (ZEVA_ImageHandle h : crops) ZEVA_FreeImage(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const auto first = Clock::now();
    f[2] = timed_version_call();
    sleep_until(first + std::chrono::seconds(1));
    const Spread at1 = timed_version_calls(200);
    sleep_until(first + std::chrono::seconds(3));
    const Spread at3 = timed_version_calls(200);
    f[3] = at1.median;
    f[4] = at1.worst;
    f[5] = at3.median;
    f[6] = at3.worst;
}

void BM_LockedHostAfterCrops(benchmark::State& state) {
    counted_child(state,
                  {"nothing_kept_median_ms", "nothing_kept_worst_ms", "first_call_ms", "median_1s_ms", "worst_1s_ms",
                   "median_3s_ms", "worst_3s_ms"},
                  locked_host_after_crops);
}
BENCHMARK(BM_LockedHostAfterCrops)->Iterations(1)->Unit(benchmark::kSecond);

void locked_host_calls(double* f) {
    lock_memory();
    ZEVA_Initialize();
    const Rgb crop(256, 180);
    library_at_rest();
    f[0] = timed_version_calls(200).median;
    std::vector<ZEVA_ImageHandle> pictures(200, 0);
    for (ZEVA_ImageHandle& h : pictures) must_load(&h, crop);
    for (ZEVA_ImageHandle h : pictures) ZEVA_FreeImage(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const long madvise_before = g_madvise.load(), failed_before = g_madvise_failed.load();
    std::vector<double> times(4000, 0.0);
    const auto t0 = Clock::now();
    for (double& t : times) t = timed_version_call();
    f[1] = ms(Clock::now() - t0);
    const Spread calls = spread(times);
    f[2] = calls.median;
    f[3] = calls.worst;
    f[4] = double(g_madvise.load() - madvise_before);
    f[5] = double(g_madvise_failed.load() - failed_before);
}

void BM_LockedHostCalls(benchmark::State& state) {
    counted_child(
        state,
        {"nothing_kept_median_ms", "total_ms", "median_ms", "worst_ms", "madvise_in_calls", "madvise_failed_in_calls"},
        locked_host_calls);
}
BENCHMARK(BM_LockedHostCalls)->Iterations(1)->Unit(benchmark::kSecond);

void data_limit(double* f, bool call_after_idle) {
    constexpr rlim_t kLimit = rlim_t(420) << 20;
    rlimit limit{};
    if (getrlimit(RLIMIT_DATA, &limit) != 0 || (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kLimit))
        skip_child("the data limit's hard limit is below 420 MiB");
    limit.rlim_cur = kLimit;
    if (setrlimit(RLIMIT_DATA, &limit) != 0) skip_child("setrlimit(RLIMIT_DATA) refused");
    ZEVA_Initialize();
    const Rgb rgb(600, 555);
    library_at_rest();
    const double before = mib("VmData");
    std::vector<ZEVA_ImageHandle> pictures(300, 0);
    int failed = 0;
    for (ZEVA_ImageHandle& h : pictures)
        if (load(&h, rgb) != ZEVA_SUCCESS) ++failed;
    for (size_t i = 0; i < pictures.size(); ++i)
        if (i % 10 != 0) ZEVA_FreeImage(pictures[i]);
    f[0] = mib("VmData") - before;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    f[1] = mib("VmData") - before;
    if (call_after_idle) version_call();
    f[2] = mib("VmData") - before;
    constexpr size_t kBytes = 250000000;
    if (unsigned char* p = static_cast<unsigned char*>(std::malloc(kBytes))) {
        std::memset(p, 1, kBytes);
        volatile unsigned char last = p[kBytes - 1];
        f[3] = last == 1 ? 1 : 0;
        std::free(p);
    }
    f[4] = failed;
    f[5] = before;
    for (size_t i = 0; i < pictures.size(); i += 10) ZEVA_FreeImage(pictures[i]);
}

void BM_DataLimit(benchmark::State& state) {
    counted_child(
        state, {"MiB_after_frees", "MiB_after_idle", "MiB_after_call", "malloc_ok", "loads_failed", "MiB_data_before"},
        [&](double* f) { data_limit(f, state.range(0) != 0); });
}
BENCHMARK(BM_DataLimit)->ArgName("call_after_idle")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
