// zeva features PICTURE: the 70 feature points of every face the detector
// finds; optionally the picture with faces and points drawn.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"
#include "image_job.h"
#include "face_drawing.h"
#include "zeva.h"

namespace {

// Capacity of the position buffer given to the detector, passed in bytes.
constexpr int kMaxFaces = 256;

// Prints the failing step with its status text and always returns exit code 1.
int fail(const char* what, int status) {
    std::fprintf(stderr, "zeva features: %s: %s\n", what, cli::status_text(status).c_str());
    return 1;
}

// Detects every face, finds each face's feature points, builds the report, and only then draws, so
// drawn marks cannot change any later face's points.
int features(const cli::Args& args, bool json, ZEVA_ImageHandle image) {
    std::vector<TFacePosition> faces(kMaxFaces);
    int count = 0;
    int status = ZEVA_DetectMultipleFaces(image, &count, faces.data(), int(faces.size() * sizeof(TFacePosition)));
    // A picture without faces is not a failure; the report then has an empty positions list.
    if (status != ZEVA_SUCCESS && status != ZEVA_E_NO_FACE) return fail("detection", status);

    cli::Output out(json);
    out.add("picture", args.positional()[0]);
    out.add("faces", count);
    std::vector<cli::Output> items;
    // Keeps a copy of each face's points, because the drawing pass runs after the loop that fills
    // them.
    std::vector<std::vector<TPoint>> all;
    for (int i = 0; i < count; ++i) {
        ZEVA_Features points;
        // One face whose points cannot be found ends the command with 1, and nothing is printed.
        if ((status = ZEVA_DetectFacialFeaturesInRegion(image, &faces[size_t(i)], &points)) != ZEVA_SUCCESS)
            return fail("feature points", status);
        all.emplace_back(points, points + ZEVA_FEATURE_POINT_COUNT);
        cli::Output f(json);
        f.add("center_x", faces[size_t(i)].centerX);
        f.add("center_y", faces[size_t(i)].centerY);
        f.add("width", faces[size_t(i)].width);
        f.add("rotation", faces[size_t(i)].rotation);
        std::vector<cli::Output> pts;
        for (const TPoint& p : points) {
            cli::Output q(json);
            q.add("x", p.x);
            q.add("y", p.y);
            pts.push_back(q);
        }
        f.add_list("points", pts);
        items.push_back(f);
    }
    out.add_list("positions", items);

    if (args.has("draw")) {
        const std::string target = args.value("draw");
        for (int i = 0; i < count; ++i) {
            cli::draw_face(image, faces[size_t(i)]);
            cli::draw_points(image, all[size_t(i)].data(), ZEVA_FEATURE_POINT_COUNT);
        }
        // A save failure returns 1 before the report is printed.
        if ((status = ZEVA_SaveImageToFile(image, target.c_str())) != ZEVA_SUCCESS) return fail(target.c_str(), status);
        out.add("drawn", target);
    }
    out.print();
    return 0;
}

int run_features(const cli::Args& args, bool json) {
    // run_on_picture loads the picture and passes its handle to features, whose return value
    // becomes the exit code.
    return cli::run_on_picture("features", args, [&](ZEVA_ImageHandle image) { return features(args, json, image); });
}

}  // namespace

ZEVA_CLI_COMMAND("features", "features PICTURE [--draw OUT.png]",
                 "the 70 feature points of every face the detector finds", {"draw"}, run_features);
