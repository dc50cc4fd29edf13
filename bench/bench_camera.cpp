// An IP camera fed by a local server that streams one 1280 x 720 JPEG as
// fast as it can: the frames a second the client receives (also with the
// whole process, server included, pinned to one core), and the latency of
// the three grabs while the stream runs.
//
// The frame is testdata/group5.jpg resized to 1280 x 720 and written at the
// library's JPEG quality (a synthetic picture when the photo is missing).
// Goal: at least 200 frames a second on one core.
// Also the marker scan alone on one frame of 64 to 256 MiB arriving in
// 16 KiB chunks: the frame buffer grows twofold, so the copies stay a small
// multiple of the frame (with 2 MiB steps a 250 MiB frame cost 11.8 s).
//
//   bench_camera --benchmark_min_time=2s
#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../tests/camera/http_test_server.h"
#include "camera/ip_camera.h"
#include "camera/mjpeg_markers.h"
#include "zeva.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes MakeFrame() {
    const std::string path = "/tmp/zeva-bench-camera-720p.jpg";
    ZEVA_ImageHandle photo = 0, frame = 0;
    bool made = false;
    if (ZEVA_LoadImageFromFile(&photo, ZEVA_SHARED_DIR "/testdata/group5.jpg") == ZEVA_SUCCESS) {
        int w = 0, h = 0;
        ZEVA_GetImageWidth(photo, &w);
        ZEVA_GetImageHeight(photo, &h);
        made = ZEVA_CreateEmptyImage(&frame) == ZEVA_SUCCESS &&
               ZEVA_ResizeImageXY(photo, frame, 1280.0 / w, 720.0 / h) == ZEVA_SUCCESS &&
               ZEVA_SaveImageToFile(frame, path.c_str()) == ZEVA_SUCCESS;
        ZEVA_FreeImage(photo);
        ZEVA_FreeImage(frame);
    }
    if (!made) return camtest::EncodeJpeg(1280, 720, 1, 90);
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Streams the frame back to back until the server stops.
camtest::TestHttpServer::Handler Flood(const Bytes& frame) {
    return [&frame](camtest::Connection& c) {
        if (c.ReadRequest().empty() || !c.SendStreamHead()) return;
        while (c.SendPart(frame)) {
        }
    };
}

const Bytes& Frame() {
    static const Bytes frame = MakeFrame();
    return frame;
}

// Frames a second received by one client; arg 1 pins the whole process
// (server, client and this thread) to one core.
void BM_StreamFramesPerSecond(benchmark::State& state) {
    cpu_set_t saved;
    sched_getaffinity(0, sizeof saved, &saved);
    if (state.range(0) == 1) {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &saved)) {
                CPU_SET(c, &one);
                break;
            }
        sched_setaffinity(0, sizeof one, &one);  // threads started from here inherit it
    }
    {
        camtest::TestHttpServer server(Flood(Frame()), 4);
        ipCam camera;
        if (camera.Open(ZEVA_STREAM_MJPEG, server.url().c_str(), nullptr, nullptr, std::chrono::seconds(5), {}) !=
            ZEVA_SUCCESS) {
            state.SkipWithError("the camera did not open");
        } else {
            uint64_t frames = 0;
            for (auto _ : state) {
                const uint64_t before = camera.frames_received();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                frames += camera.frames_received() - before;
            }
            state.counters["frames_per_second"] =
                benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
            state.counters["frame_bytes"] = double(Frame().size());
        }
        camera.Close();
    }
    sched_setaffinity(0, sizeof saved, &saved);
}
BENCHMARK(BM_StreamFramesPerSecond)->Arg(0)->Arg(1)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

enum GrabKind { kJpeg, kImage, kMirrored };

void BM_Grab(benchmark::State& state) {
    camtest::TestHttpServer server(Flood(Frame()), 4);
    ZEVA_CameraHandle cam = -1;
    if (ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, server.url().c_str(), nullptr, nullptr, 5, &cam) != ZEVA_SUCCESS) {
        state.SkipWithError("the camera did not open");
        return;
    }
    const auto kind = GrabKind(state.range(0));
    for (auto _ : state) {
        int status;
        if (kind == kJpeg) {
            char* data = nullptr;
            int length = 0;
            status = ZEVA_GrabMJpegFrame(cam, &data, &length);
            ZEVA_FreeMJpegFrame(&data);
        } else {
            ZEVA_ImageHandle image = 0;
            status = kind == kImage ? ZEVA_GrabFrame(cam, &image) : ZEVA_GrabFrameMirrored(cam, &image);
            if (status == ZEVA_SUCCESS) ZEVA_FreeImage(image);
        }
        if (status != ZEVA_SUCCESS) {
            state.SkipWithError("grab failed");
            break;
        }
    }
    ZEVA_CloseVideoCamera(cam);
}
BENCHMARK(BM_Grab)->ArgName("jpeg0_image1_mirrored2")->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LargeFrameInSmallChunks(benchmark::State& state) {
    const size_t frameBytes = size_t(state.range(0)) << 20, chunk = size_t(16) << 10;
    std::vector<uint8_t> frame(frameBytes, 0x5A);
    frame[0] = 0xFF, frame[1] = 0xD8, frame[frameBytes - 2] = 0xFF, frame[frameBytes - 1] = 0xD9;
    for (auto _ : state) {
        size_t frames = 0;
        MjpegMarkerParser parser([&](const uint8_t*, size_t) { ++frames; });
        for (size_t at = 0; at < frameBytes; at += chunk)
            if (!parser.Feed(frame.data() + at, std::min(chunk, frameBytes - at)))
                return state.SkipWithError("the frame did not fit");
        if (frames != 1) return state.SkipWithError("no frame");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frameBytes));
}
BENCHMARK(BM_LargeFrameInSmallChunks)->Arg(64)->Arg(250)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ZEVA_Initialize();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ZEVA_Finalize();
    return 0;
}
