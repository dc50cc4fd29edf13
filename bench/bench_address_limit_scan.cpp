// A host under an address-space limit (as `ulimit -v`) that loads pictures
// of many sizes: does the library fail its calls, or end the process?
// Each run is a child process that sets the limit first, then calls
// ZEVA_Initialize, loads and detects a photo, and makes 300 steps: a
// picture of random size (300 x 300 to 4000 x 3000 RGB) loaded from the
// host's buffer, a copy of a random rectangle of every third one or so, a
// detection every 10th step, at most 6 pictures kept (the oldest freed
// first). The runs: limits of 520 to 640 MiB in 4 MiB steps, for the seed
// of the benchmark's argument. Counters: runs, how many ended by a signal
// (all, SIGABRT, SIGSEGV, SIGBUS, others), runs that exited with an error
// of their own, and calls that failed (over all runs, and the runs with
// any). Each run that ended by a signal is also named on stderr.
//
// Only the C interface is used, so the same file builds against any tree's
// libzeva.so for a comparison in one run:
//   g++ -O2 -std=c++17 -I<tree>/include -Ibench bench/bench_address_limit_scan.cpp
//       -o <tree>/build/bench_address_limit_scan -DZEVA_SHARED_DIR='"/path/to/shared"' -L<tree>/build
//       -Wl,-rpath,<tree>/build -lzeva -lbenchmark -lpthread
//   (one line, from this tree's folder; the program goes to the build folder, which git ignores)
// Run by hand: <tree>/build/bench_address_limit_scan [--at-once N]
// (N children side by side, 1 unless given).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "child_scenarios.h"
#include "group5_photo.h"
#include "zeva.h"

namespace {

constexpr int kFirstLimitMiB = 520, kLastLimitMiB = 640, kLimitStepMiB = 4;
constexpr int kSteps = 300, kKept = 6;
constexpr int kMaxW = 4000, kMaxH = 3000, kMinSide = 300;
constexpr int kPhotoW = 1024, kPhotoH = 683;

int g_at_once = 1;

// What a child tells its parent (as its first figure).
struct Outcome {
    int failed_calls = 0;
};

// A detection that finds no face has not failed.
bool detection_ok(int status) { return status == ZEVA_SUCCESS || status == ZEVA_E_NO_FACE; }

// The host: runs under `limit_mib` and counts its failed calls. Its own
// memory is taken before the library's, so that no failure is the host's.
// Exit code 3: no limit or no room for the host's buffers (counted as a
// run that exited with an error).
Outcome scan_host(int limit_mib, unsigned seed) {
    const rlim_t bytes = rlim_t(limit_mib) << 20;
    const rlimit limit{bytes, bytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    const size_t stride = size_t(kMaxW) * 3;
    std::vector<unsigned char> host, tile;
    try {
        host.resize(stride * kMaxH);
        tile.resize(size_t(kPhotoW) * kPhotoH * 3);
    } catch (const std::bad_alloc&) {
        _exit(3);
    }
    Outcome out;
    auto count = [&](bool ok) { out.failed_calls += ok ? 0 : 1; };
    count(ZEVA_Initialize() == ZEVA_SUCCESS);

    // The photo loaded and detected (the first parallel loop), then tiled
    // into the host's buffer (left black when the library could not give it).
    ZEVA_ImageHandle photo = 0;
    const std::string path = std::string(ZEVA_SHARED_DIR) + "/testdata/group5.jpg";
    const int loaded = ZEVA_LoadImageFromFile(&photo, path.c_str());
    count(loaded == ZEVA_SUCCESS);
    TFacePosition face{};
    if (loaded == ZEVA_SUCCESS) {
        count(detection_ok(ZEVA_DetectFace(photo, &face)));
        ZEVA_FreeImage(photo);
    }
    const bool scaled = group5_scaled(kPhotoW, kPhotoH, &photo);
    count(scaled && ZEVA_SaveImageToBuffer(photo, tile.data(), ZEVA_LAYOUT_RGB24) == ZEVA_SUCCESS);
    if (scaled) ZEVA_FreeImage(photo);
    for (int y = 0; y < kMaxH; ++y)
        for (int x = 0; x < kMaxW; ++x)
            std::memcpy(&host[size_t(y) * stride + size_t(x) * 3],
                        &tile[(size_t(y % kPhotoH) * kPhotoW + size_t(x % kPhotoW)) * 3], 3);

    std::mt19937 rng(seed);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // The pictures kept, oldest first, in a ring (no allocation of the host's).
    ZEVA_ImageHandle kept[kKept];
    int first = 0, held = 0;
    auto keep = [&](ZEVA_ImageHandle h) {
        if (held == kKept) {
            ZEVA_FreeImage(kept[first]);
            first = (first + 1) % kKept;
            --held;
        }
        kept[(first + held++) % kKept] = h;
    };
    for (int step = 0; step < kSteps; ++step) {
        const int w = uniform(kMinSide, kMaxW), h = uniform(kMinSide, kMaxH);
        const bool copy = uniform(0, 2) == 0;
        const int x1 = uniform(0, w - 1), y1 = uniform(0, h - 1);
        const int x2 = uniform(x1, w - 1), y2 = uniform(y1, h - 1);
        ZEVA_ImageHandle picture = 0;
        const int loaded = ZEVA_LoadImageFromBuffer(&picture, host.data(), w, h, int(stride), ZEVA_LAYOUT_RGB24);
        count(loaded == ZEVA_SUCCESS);
        if (loaded != ZEVA_SUCCESS) continue;
        if (step % 10 == 0) count(detection_ok(ZEVA_DetectFace(picture, &face)));
        if (copy) {
            ZEVA_ImageHandle rect = 0;
            int made = ZEVA_CreateEmptyImage(&rect);
            if (made == ZEVA_SUCCESS) made = ZEVA_CopyRect(picture, x1, y1, x2, y2, rect);
            count(made == ZEVA_SUCCESS);
            if (made == ZEVA_SUCCESS)
                keep(rect);
            else
                ZEVA_FreeImage(rect);
        }
        keep(picture);
    }
    for (int i = 0; i < held; ++i) ZEVA_FreeImage(kept[(first + i) % kKept]);
    count(ZEVA_Finalize() == ZEVA_SUCCESS);
    return out;
}

// A run's child and its limit.
struct Run {
    Child child;
    int limit_mib = 0;
};

Run start_run(int limit_mib, unsigned seed) {
    return {start_child([=](double* f) { f[0] = scan_host(limit_mib, seed).failed_calls; }), limit_mib};
}

struct Tally {
    int runs = 0, signalled = 0, sigabrt = 0, sigsegv = 0, sigbus = 0, other_signals = 0;
    int exit_errors = 0, failed_calls = 0, runs_with_failed_calls = 0;
};

void finish_run(const Run& c, unsigned seed, Tally& t) {
    ChildReport report{};
    int status = 0;
    const bool told = finish_child(c.child, &report, &status) == nullptr;
    ++t.runs;
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        ++t.signalled;
        if (sig == SIGABRT)
            ++t.sigabrt;
        else if (sig == SIGSEGV)
            ++t.sigsegv;
        else if (sig == SIGBUS)
            ++t.sigbus;
        else
            ++t.other_signals;
        std::fprintf(stderr, "limit %d MiB, seed %u: ended by signal %d (%s)\n", c.limit_mib, seed, sig,
                     strsignal(sig));
        return;
    }
    if (!told) {
        ++t.exit_errors;
        std::fprintf(stderr, "limit %d MiB, seed %u: exit code %d\n", c.limit_mib, seed, WEXITSTATUS(status));
        return;
    }
    const int failed_calls = int(report.figures[0]);
    t.failed_calls += failed_calls;
    t.runs_with_failed_calls += failed_calls > 0 ? 1 : 0;
}

void BM_AddressLimitScan(benchmark::State& state) {
    const unsigned seed = unsigned(state.range(0));
    for (auto _ : state) {
        Tally t;
        std::deque<Run> running;
        for (int limit = kFirstLimitMiB; limit <= kLastLimitMiB; limit += kLimitStepMiB) {
            if (running.size() >= size_t(g_at_once)) {
                finish_run(running.front(), seed, t);
                running.pop_front();
            }
            const Run c = start_run(limit, seed);
            if (c.child.pid < 0) return state.SkipWithError("cannot start a child");
            running.push_back(c);
        }
        for (const Run& c : running) finish_run(c, seed, t);
        state.counters["runs"] = t.runs;
        state.counters["signalled"] = t.signalled;
        state.counters["SIGABRT"] = t.sigabrt;
        state.counters["SIGSEGV"] = t.sigsegv;
        state.counters["SIGBUS"] = t.sigbus;
        state.counters["other_signals"] = t.other_signals;
        state.counters["exit_errors"] = t.exit_errors;
        state.counters["failed_calls"] = t.failed_calls;
        state.counters["runs_with_failed_calls"] = t.runs_with_failed_calls;
    }
}
BENCHMARK(BM_AddressLimitScan)->ArgName("seed")->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--at-once") == 0) {
            g_at_once = std::max(1, std::atoi(argv[i + 1]));
            for (int j = i; j + 2 < argc; ++j) argv[j] = argv[j + 2];
            argc -= 2;
            break;
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
