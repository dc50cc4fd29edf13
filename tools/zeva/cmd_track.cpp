// zeva track INPUT: feeds the frames of a folder (JPEG and PNG files in name
// order) or of an MJPEG stream to a tracker and prints the faces of each
// frame with their sequence and identity IDs.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "face_drawing.h"
#include "tool_files.h"
#include "zeva.h"

namespace {

using Clock = std::chrono::steady_clock;
// Marks a frame that was never loaded, so that only images actually loaded are freed at the end of
// each pass.
constexpr ZEVA_ImageHandle kNoImage = 0xFFFFFFFFu;

// The extension after the last dot is compared without regard to case: "A.JPG" and "b.png" pass,
// while "jpg" (no dot) and "c.jpg.bak" do not.
bool is_frame_file(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    for (char& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return ext == "jpg" || ext == "jpeg" || ext == "png";
}

// Collects bare file names, not paths, and leaves names empty if the folder cannot be opened.
bool list_frames(const std::string& dir, std::vector<std::string>& names) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    while (const dirent* e = readdir(d))
        if (is_frame_file(e->d_name)) names.push_back(e->d_name);
    closedir(d);
    // The sort compares bytes, so "frame10.jpg" comes before "frame2.jpg".
    std::sort(names.begin(), names.end());
    return true;
}

// The prefix test is case-sensitive; anything else is treated as a folder.
bool is_url(const std::string& s) { return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0; }

// The next frame of the stream whose bytes differ from the last one.
int grab_new_frame(ZEVA_CameraHandle cam, std::vector<char>& previous, int seconds, ZEVA_ImageHandle& image) {
    // The deadline covers the whole wait, so repeated identical frames count against it as well.
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (true) {
        char* data = nullptr;
        int length = 0;
        const int status = ZEVA_GrabMJpegFrame(cam, &data, &length);
        if (status == ZEVA_SUCCESS) {
            // The bytes are copied before the library buffer is freed, because the comparison and
            // the load below both need them afterwards.
            std::vector<char> frame(data, data + length);
            ZEVA_FreeMJpegFrame(&data);
            // On the first call previous is empty, so any non-empty frame counts as new. previous
            // takes the new bytes even if decoding them then fails.
            if (frame != previous) {
                previous.swap(frame);
                return ZEVA_LoadImageFromJpegBuffer(&image, reinterpret_cast<const unsigned char*>(previous.data()),
                                                    int(previous.size()));
            }
        } else if (status != ZEVA_E_GENERAL) {  // ZEVA_E_GENERAL: no frame yet
            return status;
        }
        // The deadline is checked only after a failed or repeated grab, so a new frame arriving
        // just in time is still used.
        if (Clock::now() >= until) return ZEVA_E_STREAM_TIMEOUT;
        // Polls every 2 ms until a new frame arrives or the deadline passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The file the i-th frame is drawn into.
std::string drawn_frame(const std::string& dir, size_t i) {
    // Numbers are 1-based and zero-padded to four digits: i = 0 gives "/frame-0001.jpg", and i =
    // 12345 gives the wider "/frame-12346.jpg". The buffer holds either.
    char name[32];
    std::snprintf(name, sizeof name, "/frame-%04zu.jpg", i + 1);
    return dir + name;
}

// The drawn frames never replace a frame of the folder or the memory file,
// nor does the memory file replace a frame.
void refuse_outputs_over_frames(const std::string& input, const std::vector<std::string>& files, size_t count,
                                const std::string& memory, const std::string& drawDir) {
    std::vector<std::string> frames;
    for (const std::string& name : files) frames.push_back(input + "/" + name);
    // The memory file is checked only against the folder's frames here.
    if (!memory.empty()) cli::refuse_outputs_over_inputs({memory}, frames);
    if (drawDir.empty()) return;
    std::vector<std::string> drawn;
    // count is the number of frames that may be drawn: the folder's file count, or --frames for a
    // stream.
    for (size_t i = 0; i < count; ++i) drawn.push_back(drawn_frame(drawDir, i));
    // Adding the memory file to the protected list keeps a drawn frame from overwriting it too.
    if (!memory.empty()) frames.push_back(memory);
    cli::refuse_outputs_over_inputs(drawn, frames);
}

// Any path that stat accepts counts, a directory included.
bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// One fed frame: the faces the tracker reports, each with its IDs and box.
cli::Output report_frame(ZEVA_TrackerHandle tracker, ZEVA_ImageHandle image, const std::string& label, bool json,
                         bool draw, int& status) {
    cli::Output item(json);
    item.add("frame", label);
    // Room for 256 sequence IDs; the size is passed in bytes.
    std::vector<int64_t> sequenceIDs(256);
    int64_t count = 0;
    status = ZEVA_FeedFrameSequenceID(tracker, 0, image, &count, sequenceIDs.data(),
                                      int64_t(sequenceIDs.size() * sizeof(int64_t)));
    // If feeding fails, the item carries only its label, and the caller sees the status through
    // the reference.
    if (status != ZEVA_SUCCESS) return item;
    std::vector<cli::Output> faces;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t seq = sequenceIDs[size_t(i)];
        // The two getters' statuses are not checked, so a failing lookup leaves id at -1 and the
        // position at zero.
        int64_t id = -1;
        TFacePosition pos{};
        ZEVA_GetIDBySequenceID(tracker, 0, seq, &id);
        ZEVA_GetTrackerFacePositionBySequenceID(tracker, 0, seq, &pos);
        cli::Output face(json);
        face.add("sequence_id", (long long)seq);
        face.add("id", (long long)id);
        char name[256] = {};
        // A name is added only for a positive ID whose name comes back non-empty.
        if (id > 0 && ZEVA_GetName(tracker, id, name, sizeof name) == ZEVA_SUCCESS && name[0]) face.add("name", name);
        face.add("center_x", pos.centerX);
        face.add("center_y", pos.centerY);
        face.add("width", pos.width);
        faces.push_back(face);
        if (draw) {
            cli::draw_face(image, pos);
            // The "sequence/identity" label goes 14 pixels above the box's top-left corner: centre
            // (100,100) with width 40 puts it at (80,66).
            cli::draw_label(image, pos.centerX - pos.width / 2, pos.centerY - pos.width / 2 - 14,
                            std::to_string(seq) + "/" + std::to_string(id));
        }
    }
    item.add("faces", (long long)count);
    item.add_list("tracked", faces);
    return item;
}

int run_track(const cli::Args& args, bool json) {
    if (args.positional().size() != 1) {
        std::fprintf(stderr, "usage: zeva track INPUT [--memory FILE] [--draw DIR] [--set TEXT] [--frames N]\n");
        return 2;
    }
    const std::string input = args.positional()[0];
    const std::string memory = args.value("memory"), drawDir = args.value("draw"), settings = args.value("set");
    // Both values are parsed before any input is touched, so a malformed number fails first.
    const int frames = args.integer("frames", 10), timeout = args.integer("timeout", 10);
    // A timeout of 0 is allowed; the frame wait below still uses at least 3 seconds.
    if (frames < 1 || timeout < 0) {
        std::fprintf(stderr, "zeva track: --frames must be at least 1 and --timeout not negative\n");
        return 2;
    }

    std::vector<std::string> files;
    const bool stream = is_url(input);
    if (!stream && !list_frames(input, files)) {
        std::fprintf(stderr, "zeva track: cannot read the folder %s\n", input.c_str());
        return 1;
    }
    // For a stream, files is empty, so only the drawn frames and the memory file are checked
    // against each other, for --frames drawn names.
    refuse_outputs_over_frames(input, files, stream ? size_t(frames) : files.size(), memory, drawDir);
    // -1 stands for "no stream"; every later camera call is guarded by cam >= 0.
    ZEVA_CameraHandle cam = -1;
    if (stream) {
        const int status = ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, input.c_str(), nullptr, nullptr, timeout, &cam);
        if (status != ZEVA_SUCCESS) {
            std::fprintf(stderr, "zeva track: cannot open the stream: %s\n", cli::status_text(status).c_str());
            return 1;
        }
    }

    ZEVA_TrackerHandle tracker = 0;
    // The memory is loaded only when the file already exists; otherwise a fresh tracker starts and
    // is saved to that path at the end.
    int status = !memory.empty() && file_exists(memory) ? ZEVA_LoadTrackerMemoryFromFile(&tracker, memory.c_str())
                                                        : ZEVA_CreateTracker(&tracker);
    if (status != ZEVA_SUCCESS) {
        std::fprintf(stderr, "zeva track: cannot %s the tracker: %s\n", memory.empty() ? "create" : "load",
                     cli::status_text(status).c_str());
        if (cam >= 0) ZEVA_CloseVideoCamera(cam);
        return 1;
    }
    // Stays -1 unless the library reports where the --set text was rejected.
    int errorPosition = -1;
    if (!settings.empty() &&
        (status = ZEVA_SetTrackerMultipleParameters(tracker, settings.c_str(), &errorPosition)) != ZEVA_SUCCESS) {
        std::fprintf(stderr, "zeva track: --set rejected at position %d: %s\n", errorPosition,
                     cli::status_text(status).c_str());
        ZEVA_FreeTracker(tracker);
        if (cam >= 0) ZEVA_CloseVideoCamera(cam);
        // A rejected --set is treated as a usage error (2), after the tracker and camera are
        // released.
        return 2;
    }

    cli::Output out(json);
    out.add("input", input);
    std::vector<cli::Output> items;
    std::vector<char> previous;
    int rc = 0;
    const size_t total = cam >= 0 ? size_t(frames) : files.size();
    // The loop stops after the first frame that fails, so later frames are never fed.
    for (size_t i = 0; i < total && rc == 0; ++i) {
        ZEVA_ImageHandle image = kNoImage;
        std::string label;
        if (cam >= 0) {
            // The wait per frame is at least 3 seconds: a timeout of 0 to 3 gives 3, and 10 gives
            // 10.
            status = grab_new_frame(cam, previous, timeout < 4 ? 3 : timeout, image);
            label = std::to_string(i + 1);
        } else {
            label = files[i];
            status = ZEVA_LoadImageFromFile(&image, (input + "/" + files[i]).c_str());
        }
        if (status == ZEVA_SUCCESS) {
            // The item is kept even if feeding failed; status then carries the feed error to the
            // check below.
            items.push_back(report_frame(tracker, image, label, json, !drawDir.empty(), status));
            // Boxes were drawn into the image by report_frame, and the file number follows the
            // frame index i, for stream frames too.
            if (status == ZEVA_SUCCESS && !drawDir.empty())
                status = ZEVA_SaveImageToFile(image, drawn_frame(drawDir, i).c_str());
        }
        if (status != ZEVA_SUCCESS) {
            std::fprintf(stderr, "zeva track: frame %s: %s\n", label.c_str(), cli::status_text(status).c_str());
            rc = 1;
        }
        if (image != kNoImage) ZEVA_FreeImage(image);
    }
    // The camera is closed before the memory is saved.
    if (cam >= 0) ZEVA_CloseVideoCamera(cam);
    // The memory is saved even after a frame failure, so whatever was fed before the failure is
    // kept.
    if (!memory.empty() && (status = ZEVA_SaveTrackerMemoryToFile(tracker, memory.c_str())) != ZEVA_SUCCESS) {
        std::fprintf(stderr, "zeva track: cannot save the memory to %s: %s\n", memory.c_str(),
                     cli::status_text(status).c_str());
        rc = 1;
    }
    ZEVA_FreeTracker(tracker);
    // Counts the frames actually reported, which is fewer than total when the loop stopped early.
    out.add("frames", (long long)items.size());
    out.add_list("tracked_frames", items);
    out.print();
    return rc;
}

}  // namespace

ZEVA_CLI_COMMAND("track", "track INPUT [--memory FILE] [--draw DIR] [--set TEXT] [--frames N] [--timeout S]",
                 "feed the frames of a folder (JPEG/PNG, name order) or an MJPEG URL (--frames N new frames) to a "
                 "tracker and print each frame's faces with sequence and identity IDs; --memory loads and saves the "
                 "tracker memory, --draw writes the frames with boxes and IDs, --set sets tracker parameters",
                 {"memory", "draw", "set", "frames", "timeout"}, run_track);
