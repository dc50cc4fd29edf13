// zeva camera URL: grabs frames from an MJPEG stream through the camera
// functions and saves them as they came (JPEG bytes), or only reports them.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "tool_files.h"
#include "zeva.h"

namespace {

using Clock = std::chrono::steady_clock;

// Grabs the next frame whose bytes differ from `previous`, waiting at most
// `seconds`.
int GrabNewFrame(ZEVA_CameraHandle cam, const std::vector<char>& previous, int seconds, std::vector<char>& frame) {
    // One deadline covers every attempt, including frames skipped for repeating the previous
    // bytes.
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (true) {
        char* data = nullptr;
        int length = 0;
        const int status = ZEVA_GrabMJpegFrame(cam, &data, &length);
        if (status == ZEVA_SUCCESS) {
            frame.assign(data, data + length);
            ZEVA_FreeMJpegFrame(&data);
            // An identical frame is consumed and discarded. On the first grab previous is empty,
            // so any non-empty frame counts as new.
            if (frame != previous) return ZEVA_SUCCESS;
        } else if (status != ZEVA_E_GENERAL) {  // ZEVA_E_GENERAL: no frame yet
            return status;
        }
        // Checked after each attempt, so at least one grab happens even with a zero wait.
        if (Clock::now() >= until) return ZEVA_E_STREAM_TIMEOUT;
        // A short pause between polls, so the loop does not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int run_camera(const cli::Args& args, bool json) {
    if (args.positional().size() != 1) {
        std::fprintf(stderr, "usage: zeva camera URL [--frames N] [--out DIR] [--timeout SECONDS] [--user NAME] [--faces]\n");
        return 2;
    }
    const int frames = args.integer("frames", 1);
    const int timeout = args.integer("timeout", 10);
    // A timeout of 0 is allowed: it goes to the open call as given, and each grab waits at least 3
    // seconds.
    if (frames < 1 || timeout < 0) {
        std::fprintf(stderr, "zeva camera: --frames must be at least 1 and --timeout not negative\n");
        return 2;
    }
    const std::string url = args.positional()[0];
    const std::string user = args.value("user");
    const std::string outDir = args.value("out");

    ZEVA_CameraHandle cam = -1;
    int status = ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, url.c_str(), user.empty() ? nullptr : user.c_str(),
                                        nullptr, timeout, &cam);
    if (status != ZEVA_SUCCESS) {
        // Positive codes are reported as transfer errors with their number; the others go through
        // the status table.
        std::fprintf(stderr, "zeva camera: cannot open the stream: %s\n",
                     status > 0 ? ("transfer error " + std::to_string(status)).c_str()
                                : cli::status_text(status).c_str());
        return 1;
    }
    cli::Output out(json);
    out.add("url", url);
    std::vector<cli::Output> items;
    std::vector<char> previous, frame;
    const auto start = Clock::now();
    int rc = 0;
    for (int i = 0; i < frames; ++i) {
        // Waits below 4 seconds become 3: --timeout 0 or 2 waits 3 seconds per frame, while
        // --timeout 10 waits 10.
        status = GrabNewFrame(cam, previous, timeout < 4 ? 3 : timeout, frame);
        if (status != ZEVA_SUCCESS) {
            std::fprintf(stderr, "zeva camera: frame %d: %s\n", i + 1, cli::status_text(status).c_str());
            rc = 1;
            break;
        }
        cli::Output item(json);
        item.add("bytes", int(frame.size()));
        const ZEVA_ImageHandle none = 0xFFFFFFFFu;
        ZEVA_ImageHandle image = none;  // a failed decoding may still leave a handle
        const int decoded = ZEVA_LoadImageFromJpegBuffer(
            &image, reinterpret_cast<const unsigned char*>(frame.data()), int(frame.size()));
        if (decoded == ZEVA_SUCCESS) {
            int w = 0, h = 0;
            ZEVA_GetImageWidth(image, &w);
            ZEVA_GetImageHeight(image, &h);
            item.add("width", w);
            item.add("height", h);
            if (args.flag("faces")) {
                // The faces of the frame, as ZEVA_DetectMultipleFaces finds them.
                std::vector<TFacePosition> faces(256);
                int count = 0;
                const int found = ZEVA_DetectMultipleFaces(image, &count, faces.data(),
                                                           int(faces.size() * sizeof(TFacePosition)));
                std::vector<cli::Output> boxes;
                // When detection fails the loop does not run, so the frame reports 0 faces and an
                // empty positions list.
                for (int k = 0; found == ZEVA_SUCCESS && k < count; ++k) {
                    cli::Output box(json);
                    box.add("center_x", faces[size_t(k)].centerX);
                    box.add("center_y", faces[size_t(k)].centerY);
                    box.add("width", faces[size_t(k)].width);
                    boxes.push_back(box);
                }
                item.add("faces", found == ZEVA_SUCCESS ? count : 0);
                item.add_list("positions", boxes);
            }
        } else {
            item.add("decoded", cli::status_text(decoded));
        }
        // Freed before saving, because only the raw stream bytes are written, not the decoded
        // image.
        if (image != none) ZEVA_FreeImage(image);
        if (!outDir.empty()) {
            char name[32];
            // Numbered from 1 with four digits, so i = 0 gives "/frame-0001.jpg" appended to DIR.
            std::snprintf(name, sizeof name, "/frame-%04d.jpg", i + 1);
            const std::string path = outDir + name;
            // The exact bytes from the stream are written, with no re-encoding.
            if (!cli::write_whole_file(path, frame.data(), frame.size())) {
                std::fprintf(stderr, "zeva camera: cannot write %s\n", path.c_str());
                rc = 1;
                break;
            }
            item.add("file", path);
        }
        items.push_back(item);
        // The frame just handled becomes the comparison for the next grab. The older bytes left in
        // frame are replaced by the next assign.
        previous.swap(frame);
    }
    // Covers grabbing, decoding, detection and writing for all frames.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ZEVA_CloseVideoCamera(cam);
    // Counts the frames collected, so after an error the frames before it still print and the exit
    // code is 1.
    out.add("frames", int(items.size()));
    out.add("seconds", seconds);
    out.add_list("grabbed", items);
    out.print();
    return rc;
}

}  // namespace

ZEVA_CLI_COMMAND("camera", "camera URL [--frames N] [--out DIR] [--timeout S] [--user NAME] [--faces]",
                 "grab N new frames (default 1) from an MJPEG stream; save them as DIR/frame-NNNN.jpg; "
                 "a frame counts as new only when its bytes differ from the one before, so a stream "
                 "that repeats one picture times out; --faces prints the faces of each frame",
                 {"frames", "out", "timeout", "user"}, run_camera);
