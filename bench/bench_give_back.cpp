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
//  - ThpOffHalfFreed: a host that turned transparent huge pages off for
//    itself (prctl(PR_SET_THP_DISABLE), before ZEVA_Initialize: every page
//    of the library's is then a 4 KiB one, however its regions are
//    advised) loads 80 pictures of 8 to 30 MB (random sizes, a fixed seed;
//    RGB of about 4:3), frees every other one, and a second thread loads
//    and frees 300 x 300 pictures as in CropsFreedThenIdle; after 2.1 s the
//    main thread makes one ZEVA_GetVersionInfo. Figures: that call's time,
//    the second thread's worst and median from just before the call to 1 s
//    after it and over the whole time since the frees, the resident MiB
//    above the level before the pictures 1 s after the call (what is still
//    kept, with the pictures not freed), and the frees' worst and total
//    (each timed: the store gives back what goes beyond its budget as the
//    frees go past it).
//  - ThpOffLargeFreed: the same host with one picture of 18,500 x 18,500
//    RGB (1 GB; skipped, with the status, where it cannot be loaded)
//    freed, the second thread as above, 2.1 s idle, then one call. Figures:
//    the free's time, that call's time, the second thread's worst from the
//    free to 1 s after the last call below; then the calls made one after
//    another until the resident size is back within 64 MiB of its level
//    before the picture (nothing of it kept; at most 10,000 calls or 10 s):
//    their count, worst and total, whether that level was reached (1/0),
//    and the resident MiB above it right after the first call. The 1 GB
//    are more than the store keeps at most (256 MiB), so the free and the
//    second thread's calls give them back a share a call from the free
//    on: unless that takes them past 2 s (a slow or loaded machine), the
//    count is 0, and the second thread's worst is the figure that shows
//    what a share costs.
//  - ManyFreedAtOnce: 3,000 pictures of 16 KB to 4 MB (random sizes, a
//    fixed seed, spread evenly over the logarithm of the size: every
//    range of sizes from crops to photos alike, some 2.2 GB in all; RGB of
//    random width and height of about those bytes) loaded, then a second
//    thread as above starts and the pictures are freed one after another,
//    each free timed. Figures: the frees' total and worst, the second
//    thread's worst and median from the first free to 3 s after the last
//    (the budget's give-back as the frees go past it, and the idle one at
//    2 s).
// Goals: each time of the first two (the call, the large free, each small
// free, the second thread's worst) at most 25 ms on 8 cores as a median of
// three runs; a call after the system refused to take pages back costs
// what it costs with nothing kept (at most 0.02 ms); the host's malloc
// under the data limit succeeds. The same 25 ms for the call, each free and
// the second thread's worst of ThpOffHalfFreed and ManyFreedAtOnce (with
// huge pages off, a call's share of pages to give back counts the bytes
// the system really takes back), and also with two busy processes a core
// beside CropsFreedThenIdle. ThpOffLargeFreed: the free, the call, each
// call after it and the second thread's worst at most 25 ms where the 1 GB
// go back a share a call, else no longer than the system's own unmapping
// of them (what the heap build 32d45c2 pays at the free), and nothing of
// them kept in the end (nothing_kept 1).
//
// BUSY=N (in the environment) runs N busy processes a core beside every
// scenario (spinning at normal priority, on the cores the program may run
// on, started before the scenario's child and killed after it): a host on
// a loaded machine, where the thread giving pages back loses its core
// meanwhile (it has released the store's lock: the other threads go on,
// but its own call takes longer). Run by hand, e.g. with two a core beside
// the first host, on four cores:
//   BUSY=2 taskset -c 4-7 ./bench_give_back --benchmark_filter=CropsFreedThenIdle --benchmark_repetitions=3
// (BUSY passes through bench/compare-trees.sh too; the busy processes
// stop with the scenario, and with this program if it is killed.)
//
// Every scenario also counts the madvise and munmap calls (and the madvise
// calls that failed, and those that purge pages, MADV_DONTNEED, as against
// the library's MADV_POPULATE_WRITE for fresh pages and the like) its
// child made up to ZEVA_Finalize through the C library's functions, which
// this program replaces with counting ones: the library's and the host's
// own, not those the heap makes inside the C library. The library unmaps
// free address space in two calls, an mmap of an inaccessible range over
// it (which frees its pages: the costly one, not counted here) and then
// the munmap, so munmap counts the unmaps. Count every call, and see their
// time, by hand with
// `strace -f -c -e trace=madvise,mmap,munmap ./bench_give_back --benchmark_filter=...`.
//
// Only the C interface is used, so the same file builds against any tree's
// libzeva.so for a comparison in one run:
//   g++ -O2 -std=c++17 -Wall -Wextra -I<tree>/include -Ibench bench/bench_give_back.cpp
//       -o <dir>/bench_give_back-<name> -L<tree>/build -Wl,-rpath,<tree>/build -lzeva -lbenchmark -lpthread
//   (one line, in a folder of your own: <tree>/build/bench_give_back is
//   the build's own program, linked to the static library, which a newer
//   file there would hide from the build; bench/compare-trees.sh TREE...
//   does it for each tree and runs them). Run by hand from the build
//   folder:
//   ./bench_give_back --benchmark_repetitions=3 --benchmark_display_aggregates_only=true
// The console writes figures under 1 with SI prefixes (12.3m is 0.0123);
// --benchmark_out=FILE.json keeps them whole.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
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

// BUSY=N busy processes a core (none without it) of the cores this program
// may run on (taskset), spinning until killed.
class BusyProcesses {
public:
    BusyProcesses() {
        const char* busy = std::getenv("BUSY");
        const long perCore = busy ? std::atol(busy) : 0;
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        const long cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
        if (perCore <= 0 || cores <= 0) return;
        std::fflush(nullptr);
        for (long i = 0; i < perCore * cores; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);  // not outliving this program
                volatile uint64_t x = uint64_t(i) + 1;
                for (;;) x = x * 6364136223846793005ull + 1442695040888963407ull;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyProcesses() {
        for (const pid_t pid : pids_) kill(pid, SIGKILL);
        for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

private:
    std::vector<pid_t> pids_;
};

// Runs `scenario` (which starts the library) in a child process, as
// in_child does (beside the BUSY processes, if any); its figures are
// followed by the madvise and munmap counts of its run, taken before the
// library shuts down.
template <class Scenario>
void counted_child(benchmark::State& state, std::vector<const char*> names, Scenario scenario) {
    const BusyProcesses busy;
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

// After the frees: a second thread loads and frees `other` pictures, and
// 2.1 s on (idle pages due) the main thread makes one call. Its time; the
// second thread's load + free from just before the call to 1 s after it,
// and from the frees to then.
struct IdleCall {
    double call;
    Spread window, since;
};
IdleCall idle_then_one_call(const Rgb& other) {
    SecondThread second(other);
    const auto started = Clock::now();
    sleep_until(started + std::chrono::milliseconds(2100));
    const auto before = Clock::now();
    version_call();
    const auto after = Clock::now();
    sleep_until(after + std::chrono::seconds(1));
    second.stop_checked();
    return {ms(after - before), second.over(before, after + std::chrono::seconds(1)),
            second.over(started, after + std::chrono::seconds(1))};
}

void crops_freed_then_idle(double* f) {
    ZEVA_Initialize();
    const Rgb crop(256, 180), other(300, 300);
    library_at_rest();
    std::vector<ZEVA_ImageHandle> crops(1900, 0);
    for (ZEVA_ImageHandle& h : crops) must_load(&h, crop);
    for (size_t i = 0; i < crops.size(); i += 2) ZEVA_FreeImage(crops[i]);
    for (size_t i = 1; i < crops.size(); i += 2) ZEVA_FreeImage(crops[i]);
    const IdleCall idle = idle_then_one_call(other);
    f[0] = idle.call;
    f[1] = idle.window.worst;
    f[2] = idle.window.median;
    f[3] = idle.since.worst;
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

// Host rows that pictures of any size up to `bytes` are loaded from: a
// width x height RGB picture reads the first width * height * 3 bytes.
struct HostRows {
    std::vector<unsigned char> bytes;
    explicit HostRows(size_t n) : bytes(n) {
        for (size_t i = 0; i < n; ++i) bytes[i] = (unsigned char)(i * 7 + i / 4099);
    }
    int load(ZEVA_ImageHandle* h, int w, int height) const {
        if (size_t(w) * size_t(height) * 3 > bytes.size()) return ZEVA_E_BAD_ARGUMENT;
        return ZEVA_LoadImageFromBuffer(h, bytes.data(), w, height, w * 3, ZEVA_LAYOUT_RGB24);
    }
    void must_load(ZEVA_ImageHandle* h, int w, int height) const {
        const int status = load(h, w, height);
        if (status == ZEVA_SUCCESS) return;
        char why[80];
        std::snprintf(why, sizeof why, "loading a %d x %d picture returned %d", w, height, status);
        skip_child(why);
    }
};

struct Side {
    int w, h;
};

// An RGB picture of about `bytes` whose width is `aspect` times its height.
Side rgb_of(double bytes, double aspect) {
    const int h = std::max(1, int(std::lround(std::sqrt(bytes / 3 / aspect))));
    const int w = std::max(1, int(std::lround(bytes / 3 / h)));
    return {w, h};
}

// Transparent huge pages off for this process and the library's regions
// (before ZEVA_Initialize); skips where the system cannot.
void huge_pages_off() {
    if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0 || prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) != 1)
        skip_child("prctl(PR_SET_THP_DISABLE) refused");
}

void thp_off_half_freed(double* f) {
    huge_pages_off();
    ZEVA_Initialize();
    const Rgb other(300, 300);
    std::mt19937 seeded(20261217);
    std::uniform_real_distribution<double> bytes(8e6, 30e6), aspect(1.2, 1.45);
    std::vector<Side> sides;
    for (int i = 0; i < 80; ++i) sides.push_back(rgb_of(bytes(seeded), aspect(seeded)));
    library_at_rest();
    const double rssBefore = mib("VmRSS");
    std::vector<ZEVA_ImageHandle> pictures(sides.size(), 0);
    {
        const HostRows rows(size_t(31e6));
        for (size_t i = 0; i < sides.size(); ++i) rows.must_load(&pictures[i], sides[i].w, sides[i].h);
    }  // the host's own rows go before the timed part
    std::vector<double> frees;
    for (size_t i = 0; i < pictures.size(); i += 2) {
        const auto t0 = Clock::now();
        ZEVA_FreeImage(pictures[i]);
        frees.push_back(ms(Clock::now() - t0));
    }
    const IdleCall idle = idle_then_one_call(other);
    f[0] = idle.call;
    f[1] = idle.window.worst;
    f[2] = idle.window.median;
    f[3] = idle.since.worst;
    f[4] = idle.since.median;
    double held = 0;  // the pictures not freed, as the library holds them
    for (size_t i = 1; i < sides.size(); i += 2) held += double(sides[i].w) * sides[i].h * 3 / (1 << 20);
    f[5] = mib("VmRSS") - rssBefore - held;
    f[6] = spread(frees).worst;
    f[7] = 0;
    for (double t : frees) f[7] += t;
    for (size_t i = 1; i < pictures.size(); i += 2) ZEVA_FreeImage(pictures[i]);
}

void BM_ThpOffHalfFreed(benchmark::State& state) {
    counted_child(state,
                  {"call_ms", "second_worst_ms", "second_median_ms", "second_worst_since_frees_ms",
                   "second_median_since_frees_ms", "MiB_kept_1s_after", "free_worst_ms", "frees_total_ms"},
                  thp_off_half_freed);
}
BENCHMARK(BM_ThpOffHalfFreed)->Iterations(1)->Unit(benchmark::kSecond);

void thp_off_large_freed(double* f) {
    huge_pages_off();
    ZEVA_Initialize();
    const Rgb other(300, 300);
    library_at_rest();
    const double rssBefore = mib("VmRSS");
    constexpr int kSide = 18500;
    ZEVA_ImageHandle large = 0;
    {
        const HostRows rows(size_t(kSide) * kSide * 3);
        rows.must_load(&large, kSide, kSide);
    }
    SecondThread second(other);
    const auto t0 = Clock::now();
    ZEVA_FreeImage(large);
    const auto freed = Clock::now();
    sleep_until(freed + std::chrono::milliseconds(2100));
    const auto before = Clock::now();
    version_call();
    const auto after = Clock::now();
    const double heldAfterCall = mib("VmRSS") - rssBefore;
    // The calls after it, one after another, until nothing of the picture
    // is kept (the resident size read between them, outside their times).
    constexpr double kSlackMiB = 64;
    std::vector<double> calls;
    bool gone = heldAfterCall < kSlackMiB;
    while (!gone && calls.size() < 10000 && Clock::now() - after < std::chrono::seconds(10)) {
        calls.push_back(timed_version_call());
        gone = mib("VmRSS") - rssBefore < kSlackMiB;
    }
    const auto last = Clock::now();
    sleep_until(last + std::chrono::seconds(1));
    second.stop_checked();
    f[0] = ms(freed - t0);
    f[1] = ms(after - before);
    f[2] = second.over(t0, last + std::chrono::seconds(1)).worst;
    f[3] = double(calls.size());
    f[4] = spread(calls).worst;
    f[5] = 0;
    for (double t : calls) f[5] += t;
    f[6] = gone ? 1 : 0;
    f[7] = heldAfterCall;
}

void BM_ThpOffLargeFreed(benchmark::State& state) {
    counted_child(state,
                  {"free_ms", "call_ms", "second_worst_ms", "calls_after", "calls_after_worst_ms",
                   "calls_after_total_ms", "nothing_kept", "MiB_kept_after_call"},
                  thp_off_large_freed);
}
BENCHMARK(BM_ThpOffLargeFreed)->Iterations(1)->Unit(benchmark::kSecond);

void many_freed_at_once(double* f) {
    ZEVA_Initialize();
    const Rgb other(300, 300);
    std::mt19937 seeded(20261218);
    std::uniform_real_distribution<double> logBytes(std::log(16e3), std::log(4e6)), aspect(0.5, 2.0);
    std::vector<Side> sides;
    for (int i = 0; i < 3000; ++i) sides.push_back(rgb_of(std::exp(logBytes(seeded)), aspect(seeded)));
    library_at_rest();
    std::vector<ZEVA_ImageHandle> pictures(sides.size(), 0);
    {
        const HostRows rows(size_t(4.1e6));
        for (size_t i = 0; i < sides.size(); ++i) rows.must_load(&pictures[i], sides[i].w, sides[i].h);
    }
    SecondThread second(other);
    std::vector<double> frees;
    frees.reserve(pictures.size());
    const auto started = Clock::now();
    for (ZEVA_ImageHandle h : pictures) {
        const auto t0 = Clock::now();
        ZEVA_FreeImage(h);
        frees.push_back(ms(Clock::now() - t0));
    }
    const auto freed = Clock::now();
    sleep_until(freed + std::chrono::seconds(3));
    second.stop_checked();
    f[0] = 0;
    for (double t : frees) f[0] += t;
    f[1] = spread(frees).worst;
    const Spread during = second.over(started, freed + std::chrono::seconds(3));
    f[2] = during.worst;
    f[3] = during.median;
}

void BM_ManyFreedAtOnce(benchmark::State& state) {
    counted_child(state, {"frees_total_ms", "free_worst_ms", "second_worst_ms", "second_median_ms"},
                  many_freed_at_once);
}
BENCHMARK(BM_ManyFreedAtOnce)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
