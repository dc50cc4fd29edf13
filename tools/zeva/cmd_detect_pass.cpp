// zeva detect-pass PICTURE: one detection pass of the network at a working
// size, every box above the network's floor with its score; optionally the
// picture with the boxes drawn. For evaluating the network itself; `zeva
// detect` runs the whole detector.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "cli.h"
#include "detection/detect_pass.h"
#include "detection/layers_holder.h"
#include "frame/image_table.h"
#include "pool/parallel_for.h"
#include "tool_files.h"
#include "zeva.h"

namespace {

// Box outlines, 2 pixels wide (at least 1 on small pictures), in red
// (white on grey pictures), clipped to the picture.
void draw_box(TIppiImage& img, const FaceRect& r) {
    // A result of 1 is taken as one channel; any other size is drawn through its first three
    // bytes.
    const int bpp = BytesPerPixel(img.mode);
    // The stroke width grows with the shorter side: 200x150 gives 150/300+1 = 1, 640x480 gives 2,
    // and 1920x1080 gives 3+1 = 4.
    const int t = std::max(1, std::min(img.width, img.height) / 300 + 1);
    // Coordinates are clamped to -1..hi and then rounded, so an edge lying outside the picture
    // lands just off it and put skips it. For example, x2 = 700.6 on a 640-wide picture becomes
    // 640, and that right edge is not drawn.
    auto clampi = [](float v, int hi) { return int(std::lround(std::min(std::max(v, -1.f), float(hi)))); };
    const int x1 = clampi(r.x1, img.width), x2 = clampi(r.x2, img.width);
    const int y1 = clampi(r.y1, img.height), y2 = clampi(r.y2, img.height);
    auto put = [&](int x, int y) {
        // Skipping off-picture points also drops the inner strokes near the borders, such as y1 +
        // k when y1 is -1.
        if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
        uint8_t* p = img.PictureRow(y) + int64_t(x) * bpp;
        // On one channel the pixel is set to 255; otherwise 255, 0 and 0 go into the first three
        // bytes, plus 255 in a fourth byte when there is one.
        if (bpp == 1) {
            p[0] = 255;
        } else {
            p[0] = 255;
            p[1] = 0;
            p[2] = 0;
            if (bpp == 4) p[3] = 255;
        }
    };
    // Each extra stroke k moves one pixel inward from all four edges, so thicker outlines grow
    // into the box.
    for (int k = 0; k < t; ++k) {
        for (int x = x1; x <= x2; ++x) {
            put(x, y1 + k);
            put(x, y2 - k);
        }
        for (int y = y1; y <= y2; ++y) {
            put(x1 + k, y);
            put(x2 - k, y);
        }
    }
}

// Runs the network directly on the library's stored image rather than through run_on_picture, so
// it starts and finalises the library itself; every exit after ZEVA_Initialize goes through
// ZEVA_Finalize.
int run_detect(const cli::Args& args, bool json) {
    if (args.positional().size() != 1) {
        std::fprintf(stderr, "usage: zeva detect-pass PICTURE [--size N] [--threads N] [--draw OUT.png] [--json]\n");
        return 2;
    }
    int size = 768, threads = 0;
    // A value that is not a whole number throws here and becomes exit code 2, the same code as the
    // other usage errors.
    try {
        size = args.integer("size", 768);
        threads = args.integer("threads", 0);
    } catch (const std::exception&) {
        std::fprintf(stderr, "zeva detect-pass: --size and --threads take whole numbers\n");
        return 2;
    }
    // The range is checked on the size as given, before it is rounded down.
    if (size < 64 || size > 1024) {
        std::fprintf(stderr, "zeva detect-pass: the working size must lie within 64..1024: %s\n",
                     cli::status_text(ZEVA_E_BAD_ARGUMENT).c_str());
        return 2;
    }
    // Clearing the low five bits rounds down: 100 gives 96, 1000 gives 992, and 64 and 1024 stay
    // as they are.
    const int working = size & ~31;  // a multiple of 32, as the detector uses
    // The output path is checked against the picture before the library starts, so a refusal
    // leaves nothing to finalise.
    if (args.has("draw")) cli::refuse_outputs_over_inputs({args.value("draw")}, {args.positional()[0]});

    int status = ZEVA_Initialize();
    if (status != ZEVA_SUCCESS) {
        std::fprintf(stderr, "zeva detect-pass: %s\n", cli::status_text(status).c_str());
        return 1;
    }
    // The default of 0 leaves the library's thread setting untouched.
    if (threads > 0) ZEVA_SetNumThreads(unsigned(threads));
    const std::string path = args.positional()[0];
    // Loaded as every command loads pictures: through the library, EXIF orientation applied.
    ZEVA_ImageHandle handle = 0;
    status = ZEVA_LoadImageFromFile(&handle, path.c_str());
    // A successful load whose handle has no stored image is turned into ZEVA_E_GENERAL, so a
    // single error path covers both cases.
    ippiImgStruct* slot = status == ZEVA_SUCCESS ? zeva::FindImage(handle) : nullptr;
    if (status == ZEVA_SUCCESS && !slot) status = ZEVA_E_GENERAL;
    if (status != ZEVA_SUCCESS) {
        std::fprintf(stderr, "zeva detect-pass: %s: %s\n", path.c_str(), cli::status_text(status).c_str());
        ZEVA_Finalize();
        return 1;
    }
    TIppiImage& img = *slot->image;
    layers_holder model = layers_holder::copy_default();
    std::vector<FaceRect> faces;
    try {
        // Any exception from the detection pass is printed and ends the command with 1, after the
        // library is finalised.
        faces = detect_at_working_size(img, *model.layers, model.boxes, working);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zeva detect-pass: %s\n", e.what());
        ZEVA_Finalize();
        return 1;
    }

    cli::Output out(json);
    out.add("picture", path);
    out.add("width", img.width);
    out.add("height", img.height);
    out.add("working_size", working);
    out.add("canvas", detection_canvas_side(working));
    out.add("faces", int(faces.size()));
    std::vector<cli::Output> items;
    for (const FaceRect& r : faces) {
        cli::Output b(json);
        b.add("x1", double(r.x1));
        b.add("y1", double(r.y1));
        b.add("x2", double(r.x2));
        b.add("y2", double(r.y2));
        b.add("score", double(r.score));
        // Each box also carries its score passed through confToThresh, next to the raw score.
        b.add("level", confToThresh(r.score));
        items.push_back(b);
    }
    out.add_list("boxes", items);

    int rc = 0;
    if (args.has("draw")) {
        const std::string target = args.value("draw");
        // Runs on the slot before any pixel is changed.
        zeva::DropGreyCopy(slot);
        // Boxes are written straight into the stored pixels, which are the ones saved through
        // handle below.
        for (const FaceRect& r : faces) draw_box(img, r);
        // Unlike detect, a save failure still prints the report; only the exit code becomes 1.
        if ((status = ZEVA_SaveImageToFile(handle, target.c_str())) != ZEVA_SUCCESS) {
            std::fprintf(stderr, "zeva detect-pass: %s: %s\n", target.c_str(), cli::status_text(status).c_str());
            rc = 1;
        } else {
            out.add("drawn", target);
        }
    }
    out.print();
    ZEVA_Finalize();
    return rc;
}

}  // namespace

ZEVA_CLI_COMMAND("detect-pass", "detect-pass PICTURE [--size N] [--threads N] [--draw OUT.png]",
                 "one network pass at working size N (64..1024, default 768): every box and its score",
                 {"size", "threads", "draw"}, run_detect);
