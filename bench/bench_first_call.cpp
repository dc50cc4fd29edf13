// The first detection of a process against warm ones, each iteration in a
// fresh process (this program started again as a child): the first
// detection pass at working size 768 and the first ZEVA_DetectMultipleFaces
// (which also builds the 70-point model the detector uses) against the
// median of five warm ones that follow in the same process, on one thread
// and on all (threads 0: the processors this process may run on). The
// reported time is the first one; the counters give the warm time, first /
// warm (of the sums, and median_ratio: the median of the processes' own
// ratios), and start_to_result_ms: from the call of ZEVA_Initialize to the
// first result.
//
// When the first pass comes ("start"):
//   0 as a host meets it: ZEVA_Initialize, ZEVA_SetNumThreads, decode the
//     picture, detect (the start-up warm-up runs beside the decoding);
//   1 at once: the picture decoded before ZEVA_Initialize, the pass right
//     after it (the pass takes over most of the warm-up);
//   2 late: the pass 100 ms after ZEVA_Initialize (the warm-up has ended;
//     what is left is the cost of cold caches and sleeping threads).
// Also the time of ZEVA_Initialize and ZEVA_Finalize in a fresh process.
//
//   cmake -S . -B build -DZEVA_BUILD_BENCH=ON && cmake --build build --target bench_first_call
//   build/bench_first_call --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_threads.h"
#include "detection/detect_pass.h"
#include "detection/layers_holder.h"
#include "zeva.h"

extern char** environ;

namespace {

const char* const kPhoto = ZEVA_SHARED_DIR "/testdata/group5.jpg";
constexpr int kWarmRuns = 5;

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The child: one first run and kWarmRuns warm ones of `what` ("pass" or
// "call") on `threads` threads, the first coming as `start` says; prints
// "first warm start_to_result" in milliseconds.
int child(const char* what, int threads, int start) {
    if (std::strcmp(what, "start") == 0) {
        // ZEVA_Initialize, then at once ZEVA_Finalize: what a short-lived
        // host pays for the library's start and end.
        const double t0 = now_ms();
        if (ZEVA_Initialize() != ZEVA_SUCCESS) return 1;
        const double t1 = now_ms();
        ZEVA_Finalize();
        std::printf("%.4f %.4f 0\n", t1 - t0, now_ms() - t1);
        return 0;
    }
    const bool pass = std::strcmp(what, "pass") == 0;
    TIppiImage picture(TIM_RGB_8U);
    ZEVA_ImageHandle image = 0;
    auto load = [&] {
        return pass ? picture.LoadFromJpegFile(const_cast<char*>(kPhoto), 0) == 0
                    : ZEVA_LoadImageFromFile(&image, kPhoto) == ZEVA_SUCCESS;
    };
    // ZEVA_LoadImageFromFile needs the library: an API call always loads after it.
    if (start == 1 && pass && !load()) return 1;
    const double t0 = now_ms();
    if (ZEVA_Initialize() != ZEVA_SUCCESS) return 1;
    ZEVA_SetNumThreads(unsigned(threads));
    if ((start != 1 || !pass) && !load()) return 1;
    if (start == 2) {
        const double until = t0 + 100;
        while (now_ms() < until) usleep(1000);
    }
    const layers_holder model = layers_holder::builtin();
    TFacePosition faces[64];
    std::vector<double> times;
    double toResult = 0;
    for (int i = 0; i <= kWarmRuns; ++i) {
        const double t = now_ms();
        if (pass) {
            benchmark::DoNotOptimize(detect_at_working_size(picture, *model.layers, model.boxes, 768));
        } else {
            int count = 0;
            if (ZEVA_DetectMultipleFaces(image, &count, faces, int(sizeof(faces))) != ZEVA_SUCCESS) return 1;
        }
        const double end = now_ms();
        times.push_back(end - t);
        if (i == 0) toResult = end - t0;
    }
    if (image) ZEVA_FreeImage(image);
    std::sort(times.begin() + 1, times.end());
    std::printf("%.4f %.4f %.4f\n", times[0], times[1 + kWarmRuns / 2], toResult);
    ZEVA_Finalize();
    return 0;
}

std::string this_program() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// Runs the child and reads its three times; false when it fails.
bool run_child(const char* what, int threads, int start, double& first, double& warm, double& toResult) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string program = this_program(), count = std::to_string(threads), when = std::to_string(start);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--child"), const_cast<char*>(what),
                    const_cast<char*>(count.c_str()), const_cast<char*>(when.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; spawned == 0 && (n = read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    return std::sscanf(out.c_str(), "%lf %lf %lf", &first, &warm, &toResult) == 3;
}

// args: 0 the detection pass, 1 the API call; threads; when the first comes
void BM_FirstInProcess(benchmark::State& state) {
    const char* what = state.range(0) ? "call" : "pass";
    const int threads = threads_of(state.range(1)), start = int(state.range(2));
    double firstSum = 0, warmSum = 0, toResultSum = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        double first = 0, warm = 0, toResult = 0;
        if (!run_child(what, threads, start, first, warm, toResult))
            return state.SkipWithError("the child run failed");
        state.SetIterationTime(first / 1000.0);
        if (warm > 0) ratios.push_back(first / warm);
        firstSum += first;
        warmSum += warm;
        toResultSum += toResult;
    }
    state.counters["warm_ms"] = benchmark::Counter(warmSum, benchmark::Counter::kAvgIterations);
    state.counters["first_per_warm"] = warmSum > 0 ? firstSum / warmSum : 0;
    // The median of the processes' own ratios: one process that a loaded
    // machine held up does not move it.
    std::sort(ratios.begin(), ratios.end());
    state.counters["median_ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.counters["start_to_result_ms"] = benchmark::Counter(toResultSum, benchmark::Counter::kAvgIterations);
    state.SetLabel(what);
}
BENCHMARK(BM_FirstInProcess)
    ->ArgNames({"call", "threads", "start"})
    ->Args({0, 1, 0})->Args({0, 0, 0})->Args({0, 1, 1})->Args({0, 0, 1})->Args({0, 1, 2})->Args({0, 0, 2})
    ->Args({1, 1, 0})->Args({1, 0, 0})->Args({1, 1, 2})->Args({1, 0, 2})
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ZEVA_Initialize in a fresh process (the reported time) and ZEVA_Finalize
// right after it (counter finalize_ms).
void BM_StartAndEnd(benchmark::State& state) {
    double finalizeSum = 0;
    for (auto _ : state) {
        double initialize = 0, finalize = 0, unused = 0;
        if (!run_child("start", 1, 0, initialize, finalize, unused)) return state.SkipWithError("the child run failed");
        state.SetIterationTime(initialize / 1000.0);
        finalizeSum += finalize;
    }
    state.counters["finalize_ms"] = benchmark::Counter(finalizeSum, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StartAndEnd)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0)
        return child(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
