// ZEVA_FeedFrame on a 640 x 480 clip of 3 faces (real photos panned across a
// grey canvas): frames per second with all analysis on and with templates
// only, detection on every frame and on every 3rd, on one, four, eight and
// all threads (all: the processors this process may run on; a count above
// that runs as all, and the "threads" counter shows what ran).
// Goals: at least 60 frames a second on all threads with templates on and
// detection every 3rd frame; with every analysis on, four threads at least
// 2.5 times the frame rate of one. The step benchmarks (detection, points,
// templates, attributes of one frame's faces) give each step's share.
//
// Run by hand from the build folder: ./bench_frame_feed (pinned, e.g.
// taskset -c 4-7, for figures that other work does not move)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "bench_threads.h"
#include "zeva.h"

namespace {

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

Picture load(const std::string& path) {
    Picture p;
    ZEVA_ImageHandle h = 0;
    if (ZEVA_LoadImageFromFile(&h, path.c_str()) != ZEVA_SUCCESS) return p;
    ZEVA_GetImageWidth(h, &p.width);
    ZEVA_GetImageHeight(h, &p.height);
    p.rgb.resize(size_t(p.width) * size_t(p.height) * 3);
    ZEVA_SaveImageToBuffer(h, p.rgb.data(), ZEVA_LAYOUT_RGB24);
    ZEVA_FreeImage(h);
    return p;
}

// Frame f: three photos at scale 1.25 (faces about 90 pixels wide), each
// drifting a few pixels a frame.
ZEVA_ImageHandle make_frame(const std::vector<Picture>& people, int f) {
    const int W = 640, H = 480;
    std::vector<unsigned char> canvas(size_t(W) * H * 3, 110);
    const double scale = 1.25;
    for (size_t k = 0; k < people.size(); ++k) {
        const Picture& src = people[k];
        const double cx = 110 + 210 * double(k) + 3 * std::sin(f * 0.3 + double(k));
        const double cy = 200 + 60 * double(k % 2) + 2 * std::cos(f * 0.2);
        const double w = src.width * scale, h = src.height * scale;
        for (int y = std::max(0, int(cy - h / 2)); y < std::min(H, int(cy + h / 2)); ++y)
            for (int x = std::max(0, int(cx - w / 2)); x < std::min(W, int(cx + w / 2)); ++x) {
                const int sx = std::min(src.width - 1, std::max(0, int((x - (cx - w / 2)) / scale)));
                const int sy = std::min(src.height - 1, std::max(0, int((y - (cy - h / 2)) / scale)));
                for (int c = 0; c < 3; ++c) canvas[(size_t(y) * W + x) * 3 + c] = src.rgb[(size_t(sy) * src.width + sx) * 3 + c];
            }
    }
    ZEVA_ImageHandle image = 0;
    ZEVA_LoadImageFromBuffer(&image, canvas.data(), W, H, W * 3, ZEVA_LAYOUT_RGB24);
    return image;
}

constexpr int kClipFrames = 30;

struct Clip {
    std::vector<ZEVA_ImageHandle> frames;
    Clip() {
        std::vector<Picture> people;
        for (const char* name : {"000131.jpg", "000176.jpg", "000207.jpg"})
            people.push_back(load(std::string(ZEVA_SHARED_DIR) + "/datasets/celeba-ids/images/" + name));
        for (int f = 0; f < kClipFrames; ++f) frames.push_back(make_frame(people, f));
    }
    ~Clip() {
        for (ZEVA_ImageHandle h : frames) ZEVA_FreeImage(h);
    }
};

// Arguments: all analysis (1) or templates only (0), "DetectFaceOnceEvery",
// threads (0: all).
void BM_FeedFrame(benchmark::State& state) {
    ZEVA_Initialize();
    ZEVA_SetNumThreads(unsigned(threads_of(state.range(2))));
    {
        Clip clip;
        ZEVA_TrackerHandle h = 0;
        ZEVA_CreateTracker(&h);
        std::string text = "DetectFaceOnceEvery=" + std::to_string(state.range(1));
        if (state.range(0))
            text += ";DetectFacialFeatures=true;DetectGender=true;DetectAge=true;DetectExpression=true;"
                    "DetectAngles=true;DetectLiveness=true";
        int position = 0;
        ZEVA_SetTrackerMultipleParameters(h, text.c_str(), &position);
        int64_t ids[16], count = 0;
        // Steady state: the clip once before the timed frames, so that the
        // process's first calls (bench_first_call measures those) and the
        // frames' grey copies are not in the figures.
        for (ZEVA_ImageHandle frame : clip.frames) ZEVA_FeedFrame(h, 0, frame, &count, ids, sizeof ids);
        size_t f = 0, faces = 0;
        for (auto _ : state) {
            ZEVA_FeedFrame(h, 0, clip.frames[f++ % clip.frames.size()], &count, ids, sizeof ids);
            faces += size_t(count);
        }
        state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
        state.counters["ids_per_frame"] = double(faces) / double(std::max<int64_t>(1, state.iterations()));
        state.counters["threads"] = effective_threads(state.range(2));
        ZEVA_FreeTracker(h);
    }
    ZEVA_Finalize();
}
BENCHMARK(BM_FeedFrame)
    ->ArgNames({"all_analysis", "every", "threads"})
    ->ArgsProduct({{0, 1}, {0, 3}, {1, 4, 8, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// One frame's steps on their own: detection; then, for the frame's faces one
// after the other, feature points, template with face image, attributes.
// Second argument: threads (0: all); on one thread the CPU time is the
// whole cost of the step.
void BM_FrameStep(benchmark::State& state) {
    ZEVA_Initialize();
    ZEVA_SetNumThreads(unsigned(threads_of(state.range(1))));
    {
        Clip clip;
        const ZEVA_ImageHandle image = clip.frames[0];
        TFacePosition faces[16];
        int n = 0;
        ZEVA_DetectMultipleFaces(image, &n, faces, sizeof faces);
        std::vector<TPoint> points(size_t(n) * ZEVA_FEATURE_POINT_COUNT);
        for (int i = 0; i < n; ++i)
            ZEVA_DetectFacialFeaturesInRegion_C(image, &faces[i], reinterpret_cast<ZEVA_Features*>(&points[size_t(i) * 70]));
        char text[1024];
        for (auto _ : state) {
            switch (state.range(0)) {
                case 0: {
                    int k = 0;
                    ZEVA_DetectMultipleFaces(image, &k, faces, sizeof faces);
                    break;
                }
                case 1:
                    for (int i = 0; i < n; ++i) {
                        ZEVA_Features p;
                        ZEVA_DetectFacialFeaturesInRegion_C(image, &faces[i], &p);
                    }
                    break;
                case 2:
                    for (int i = 0; i < n; ++i) {
                        ZEVA_FaceTemplate2 t;
                        ZEVA_ImageHandle crop = 0;
                        ZEVA_GetFaceTemplateUsingFeatures_GetCropped(
                            image, reinterpret_cast<ZEVA_Features*>(&points[size_t(i) * 70]), &t, &crop, nullptr);
                        ZEVA_FreeImage(crop);
                    }
                    break;
                default:
                    for (int i = 0; i < n; ++i)
                        ZEVA_DetectFacialAttributeUsingFeatures(image,
                                                                reinterpret_cast<ZEVA_Features*>(&points[size_t(i) * 70]),
                                                                "Gender;Expression;AgeGroups;Angles;Liveness", text,
                                                                sizeof text);
            }
        }
        state.counters["faces"] = n;
    }
    ZEVA_Finalize();
}
BENCHMARK(BM_FrameStep)
    ->ArgNames({"step_detect0_points1_template2_attributes3", "threads"})
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
