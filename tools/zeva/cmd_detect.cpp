// zeva detect PICTURE: every face the library's detector finds, with its
// rotation, and the confidence level of the first face; optionally the
// picture with the faces drawn.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"
#include "face_drawing.h"
#include "image_job.h"
#include "zeva.h"

namespace {

// Capacity of the position buffer given to the detector; its size is passed in bytes, 256 *
// sizeof(TFacePosition).
constexpr int kMaxFaces = 256;

// Names the option or step that failed, with the library's status text, and always returns exit
// code 1 whatever the status.
int fail(const char* what, int status) {
    std::fprintf(stderr, "zeva detect: %s: %s\n", what, cli::status_text(status).c_str());
    return 1;
}

// The detector settings are applied first because they are library state that both detection runs
// below depend on.
int detect(const cli::Args& args, bool json, ZEVA_ImageHandle image) {
    const int width = args.integer("width", 384), threshold = args.integer("threshold", 5);
    // Rotations stay wide unless --narrow-rotations is given; a rejected --width is reported under
    // that option before any detection runs.
    int status = ZEVA_SetFaceDetectionParameters(!args.flag("narrow-rotations"), true, width);
    if (status != ZEVA_SUCCESS) return fail("--width", status);
    if ((status = ZEVA_SetFaceDetectionThreshold(threshold)) != ZEVA_SUCCESS) return fail("--threshold", status);
    // Both trimming parameters are on by default; the two --keep flags turn them off for this run.
    ZEVA_SetParameter("TrimFacesWithUncertainFacialFeatures", args.flag("keep-uncertain") ? "false" : "true");
    ZEVA_SetParameter("TrimOutOfScreenFaces", args.flag("keep-out-of-picture") ? "false" : "true");

    std::vector<TFacePosition> faces(kMaxFaces);
    // A confidence of -1 is what the report shows when no face is found.
    int count = 0, confidence = -1;
    status = ZEVA_DetectMultipleFaces(image, &count, faces.data(), int(faces.size() * sizeof(TFacePosition)));
    // ZEVA_E_NO_FACE is not a failure: the report is still printed, with no positions.
    if (status != ZEVA_SUCCESS && status != ZEVA_E_NO_FACE) return fail("detection", status);
    // The level of the first face kept is reported only after a one-face
    // detection: a second run with the same parameters, which keeps the
    // same first face.
    if (count > 0) {
        TFacePosition first;
        // The position in first is never read; this run exists only so that the confidence getter
        // has a one-face detection to report on. If it fails, the command ends with 1 even though
        // faces were found.
        if ((status = ZEVA_DetectFace(image, &first)) != ZEVA_SUCCESS) return fail("detection", status);
        ZEVA_GetDetectedFaceConfidence(&confidence);
    }

    // Neither getter's status is checked, so a failing call leaves 0 in the report.
    int w = 0, h = 0;
    ZEVA_GetImageWidth(image, &w);
    ZEVA_GetImageHeight(image, &h);
    cli::Output out(json);
    out.add("picture", args.positional()[0]);
    out.add("width", w);
    out.add("height", h);
    out.add("internal_resize_width", width);
    out.add("threshold", threshold);
    out.add("faces", count);
    out.add("confidence", confidence);
    std::vector<cli::Output> items;
    for (int i = 0; i < count; ++i) {
        cli::Output f(json);
        f.add("center_x", faces[size_t(i)].centerX);
        f.add("center_y", faces[size_t(i)].centerY);
        f.add("width", faces[size_t(i)].width);
        f.add("rotation", faces[size_t(i)].rotation);
        items.push_back(f);
    }
    out.add_list("positions", items);

    // Outlines are drawn onto the loaded image after every detection is done, so they never affect
    // the results. A save failure returns 1 before the report is printed.
    if (args.has("draw")) {
        const std::string target = args.value("draw");
        for (int i = 0; i < count; ++i) cli::draw_face(image, faces[size_t(i)]);
        if ((status = ZEVA_SaveImageToFile(image, target.c_str())) != ZEVA_SUCCESS) return fail(target.c_str(), status);
        out.add("drawn", target);
    }
    out.print();
    return 0;
}

int run_detect(const cli::Args& args, bool json) {
    if (args.positional().size() != 1) throw std::invalid_argument("give one PICTURE");
    // These values are parsed only so that a malformed number throws before run_on_picture starts
    // the library; detect parses width and threshold again.
    args.integer("width", 384);  // usage errors before the library starts
    args.integer("threshold", 5);
    args.integer("threads", 1);
    return cli::run_on_picture("detect", args, [&](ZEVA_ImageHandle image) { return detect(args, json, image); });
}

}  // namespace

// The option list names only options given with a value; the bare flags read through args.flag are
// not in it.
ZEVA_CLI_COMMAND("detect",
                 "detect PICTURE [--width N] [--threshold T] [--narrow-rotations] [--keep-uncertain] "
                 "[--keep-out-of-picture] [--threads N] [--draw OUT.png]",
                 "the faces the detector finds: centre, width, rotation, and the first face's confidence level "
                 "(--width: InternalResizeWidth, default 384; --threshold: 1 or more, default 5)",
                 {"width", "threshold", "threads", "draw"}, run_detect);
