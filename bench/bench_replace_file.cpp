// One small save (a 64 x 48 PNG through ZEVA_SaveImageToFile; an empty
// tracker's memory through ZEVA_SaveTrackerMemoryToFile, which also flushes
// it to disk) into an empty folder and into one beside 100,000 other files.
// Goal: beside the files at most 1.2 times the time in the empty folder.
//
// A process looks a folder through for the temporary files of dead saves
// once per interval: BM_*Save measure the saves between, BM_FirstSaveInFolder
// the save that looks through (each iteration reaches the folder by a path
// of its own, as a fresh process would).
//
//   bench_replace_file --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "zeva.h"

namespace {

constexpr int kBesideFiles = 100000;

// The library, a small picture, a tracker, and two folders (empty and
// crowded); shared by every benchmark of the run.
struct Fixture {
    ZEVA_ImageHandle image = 0;
    ZEVA_TrackerHandle tracker = 0;
    std::string root;
    std::string folders[2];
    int links = 0;

    Fixture() {
        ZEVA_Initialize();
        std::vector<unsigned char> pixels(64 * 48 * 3);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
        ZEVA_LoadImageFromBuffer(&image, pixels.data(), 64, 48, 64 * 3, ZEVA_LAYOUT_RGB24);
        ZEVA_CreateTracker(&tracker);
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp ? tmp : "/tmp") + "/zeva-bench-saves-XXXXXX";
        if (!::mkdtemp(&pattern[0])) return;
        root = pattern;
        folders[0] = root + "/empty";
        folders[1] = root + "/crowded";
        for (const std::string& folder : folders) std::filesystem::create_directory(folder);
        for (int i = 0; i < kBesideFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/photo-%06d.jpg", i);
            const int fd = ::open((folders[1] + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
    }
    // A new path to the folder: the process has not looked through it yet.
    std::string fresh_path(int folder) {
        const std::string link = root + "/link-" + std::to_string(links++);
        std::filesystem::create_directory_symlink(folders[folder], link);
        return link;
    }
    ~Fixture() {
        ZEVA_FreeTracker(tracker);
        ZEVA_FreeImage(image);
        ZEVA_Finalize();
        if (!root.empty()) std::filesystem::remove_all(root);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ImageSave(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string target = f.folders[state.range(0)] + "/small.png";
    ZEVA_SaveImageToFile(f.image, target.c_str());  // the folder's look-through, outside the timing
    for (auto _ : state)
        if (ZEVA_SaveImageToFile(f.image, target.c_str()) != ZEVA_SUCCESS) state.SkipWithError("save failed");
}

void BM_TrackerMemorySave(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string target = f.folders[state.range(0)] + "/memory.bin";
    ZEVA_SaveTrackerMemoryToFile(f.tracker, target.c_str());
    for (auto _ : state)
        if (ZEVA_SaveTrackerMemoryToFile(f.tracker, target.c_str()) != ZEVA_SUCCESS) state.SkipWithError("save failed");
}

void BM_FirstSaveInFolder(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string target = f.fresh_path(int(state.range(0))) + "/first.png";
        state.ResumeTiming();
        if (ZEVA_SaveImageToFile(f.image, target.c_str()) != ZEVA_SUCCESS) state.SkipWithError("save failed");
    }
}

// range(0): 0 the empty folder, 1 the one beside 100,000 files.
BENCHMARK(BM_ImageSave)->ArgName("crowded")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackerMemorySave)->ArgName("crowded")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstSaveInFolder)->ArgName("crowded")->Arg(0)->Arg(1)->Iterations(30)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
