// Saving and loading a tracker memory image of 10,000 records, each with a
// 96x96 face image (about 109 MB), to and from a caller buffer and a file
// in /tmp. Throughput is reported as bytes of image per second.
// Goal: over 200 MB/s both ways.
//
// The first load of a process pays for fresh memory pages; later ones reuse
// what the system has ready, so run long enough for several iterations:
//
//   bench_tracker_memory --benchmark_min_time=3
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tracker/tracker.h"
#include "tracker/tracker_table.h"
#include "zeva.h"

namespace {

constexpr int kRecords = 10000;
const std::string kPath = "/tmp/zeva-bench-tracker-memory.bin";

// One initialised library and one tracker holding the records, shared by
// every benchmark of the run.
struct Fixture {
    ZEVA_TrackerHandle tracker = 0;
    std::vector<unsigned char> image;

    Fixture() {
        ZEVA_Initialize();
        ZEVA_CreateTracker(&tracker);
        fill();
        int64_t size = 0;
        ZEVA_GetTrackerMemoryBufferSize(tracker, &size);
        image.resize(size_t(size));
        ZEVA_SaveTrackerMemoryToBuffer(tracker, image.data(), size);
    }
    void fill() {
        TrackerHold hold(tracker);
        TTracker& t = *hold.get();
        auto_rwlocker mem(t.mtxMemory, auto_rwlocker::writer);
        for (int i = 0; i < kRecords; ++i) {
            FaceStruct face = MakeEmptyFaceStruct();
            face.ID = 1 + i / 8;
            face.faceID = i;
            face.frameNumber = i;
            std::memcpy(face.info.faceTemplate.magic, "zeva", 4);
            face.info.faceTemplate.version = 3;
            face.info.faceTemplate.size = 1040;
            for (int k = 0; k < 256; ++k) face.info.faceTemplate.descriptor[k] = float((k * 31 + i) % 97) / 97.0f;
            face.info.hasFaceImage = 1;
            for (int k = 0; k < 96 * 96; ++k) face.info.faceImage[k] = uint8_t(k + i);
            t.memory.push_back(face);
            if (i % 8 == 0) t.names[face.ID] = "person " + std::to_string(face.ID);
        }
        t.idCounter = 1 + kRecords / 8;
        t.faceCounter = kRecords;
    }
    ~Fixture() {
        ZEVA_InitFeeder();
        ZEVA_Finalize();
        std::remove(kPath.c_str());
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_SaveToBuffer(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<unsigned char> out(f.image.size());
    for (auto _ : state) {
        if (ZEVA_SaveTrackerMemoryToBuffer(f.tracker, out.data(), int64_t(out.size())) != ZEVA_SUCCESS)
            state.SkipWithError("save failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.image.size()));
}

void BM_LoadFromBuffer(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        ZEVA_TrackerHandle h = 0;
        if (ZEVA_LoadTrackerMemoryFromBufferEx(&h, f.image.data(), int64_t(f.image.size())) != ZEVA_SUCCESS)
            state.SkipWithError("load failed");
        state.PauseTiming();
        ZEVA_FreeTracker(h);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.image.size()));
}

// Includes the flush to disk and the rename that make the save safe.
void BM_SaveToFile(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state)
        if (ZEVA_SaveTrackerMemoryToFile(f.tracker, kPath.c_str()) != ZEVA_SUCCESS) state.SkipWithError("save failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.image.size()));
}

void BM_LoadFromFile(benchmark::State& state) {
    Fixture& f = fixture();
    ZEVA_SaveTrackerMemoryToFile(f.tracker, kPath.c_str());
    for (auto _ : state) {
        ZEVA_TrackerHandle h = 0;
        if (ZEVA_LoadTrackerMemoryFromFile(&h, kPath.c_str()) != ZEVA_SUCCESS) state.SkipWithError("load failed");
        state.PauseTiming();
        ZEVA_FreeTracker(h);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.image.size()));
}

BENCHMARK(BM_SaveToBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadFromBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveToFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadFromFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
