// zeva_trim_faces: what the detector's per-face steps make of every box of
// its detection pass, to tell which step drops a face.
//
//   zeva_trim_faces [--size N] [--narrow] [--threshold T] [--turn A] PHOTO...
//
// For every photo (turned about its centre by A degrees clockwise first, if
// given) the tool runs one detection pass at InternalResizeWidth N (default
// 384) and, for every box scoring above 0.2, prints one line:
//
//   PHOTO box CX CY W score S above|below | est E U u | kept|dropped | fits F1 ... Fk
//
// "above"/"below": the box's score against threshold level T (default 5,
// the detector's default). est and U: the rotation estimate and its
// uncertainty from the box (candidates -40..40 degrees, 8 of them, or with
// --narrow -17.14..17.14, 4, as the detector runs them). kept/dropped:
// whether the full detector, run with the same settings, returns a face at
// that box (dropped above the threshold means the uncertainty trim or the
// out-of-picture trim took it). fits: each candidate start's own eye-line
// angle after three cascade stages, from the lowest candidate up.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "detection/detect_pass.h"
#include "detection/face_angle_detector.h"
#include "detection/layers_holder.h"
#include "frame/image_table.h"
#include "frame/saturate.h"
#include "zeva.h"

namespace {

struct Options {
    int size = 384, threshold = 5;
    bool narrow = false;
    double turn = 0;
};

void inspect(const char* path, const Options& o) {
    ZEVA_ImageHandle photo = 0, image = 0;
    if (ZEVA_LoadImageFromFile(&photo, path) != ZEVA_SUCCESS) {
        std::fprintf(stderr, "%s: cannot load\n", path);
        return;
    }
    image = photo;
    if (o.turn != 0) {
        int W = 0, H = 0;
        ZEVA_GetImageWidth(photo, &W);
        ZEVA_GetImageHeight(photo, &H);
        ZEVA_CreateEmptyImage(&image);
        if (ZEVA_RotateImageCenter(photo, image, o.turn, W / 2.0, H / 2.0) != ZEVA_SUCCESS) {
            std::fprintf(stderr, "%s: cannot turn\n", path);
            ZEVA_FreeImage(image);
            ZEVA_FreeImage(photo);
            return;
        }
    }
    std::vector<TFacePosition> found(256);
    int count = 0;
    if (ZEVA_DetectMultipleFaces(image, &count, found.data(), int(found.size() * sizeof(TFacePosition))) !=
        ZEVA_SUCCESS)
        count = 0;
    found.resize(size_t(count));

    const layers_holder model = layers_holder::copy_default();
    ippiImgStruct* slot = zeva::FindImage(image);
    TIppiImage* grey = zeva::GreyCopy(slot);
    const std::vector<FaceRect> pass =
        model.layers ? detectFace(slot->image, *model.layers, model.boxes, o.size) : std::vector<FaceRect>{};
    const float minScore = thresholdToConf(o.threshold);
    const float lo = o.narrow ? -17.14f : -40.0f, hi = -lo;
    const int candidates = o.narrow ? 4 : 8;
    for (const FaceRect& r : pass) {
        if (!(r.score > 0.2f)) continue;
        TFacePosition at{};
        // Placed as the detector places a box.
        at.centerX = zeva::saturate_int((r.x1 + r.x2) * 0.5f);
        at.centerY = zeva::saturate_int((r.y1 + r.y2) * 0.5f);
        at.width = zeva::saturate_int(r.x2 - r.x1);
        std::printf("%s box %d %d %d score %.4f %s", path, at.centerX, at.centerY, at.width, r.score,
                    r.score > minScore ? "above" : "below");
        float u = 0;
        const float est = FaceAngleDetector<3>().detect(grey, &at, lo, hi, candidates, u);
        std::printf(" | est %+.1f U %.4f", est, u);
        bool kept = false;
        for (const TFacePosition& f : found)
            if (std::hypot(f.centerX - at.centerX, f.centerY - at.centerY) < at.width / 4.0) kept = true;
        std::printf(" | %s | fits", kept ? "kept" : "dropped");
        for (int k = 0; k < candidates; ++k) {
            TFacePosition start = at;
            start.rotation = candidate_angle(k, lo, hi, candidates);
            std::vector<FittedShape> fit(1);
            FitFeaturePoints(grey, start, fit[0], 3);
            float u1 = 0;
            std::printf(" %+.1f", rotation_from_fits(fit, 1, u1));
        }
        std::printf("\n");
    }
    if (image != photo) ZEVA_FreeImage(image);
    ZEVA_FreeImage(photo);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<const char*> photos;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--size") && i + 1 < argc) {
            o.size = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--threshold") && i + 1 < argc) {
            o.threshold = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--turn") && i + 1 < argc) {
            o.turn = std::strtod(argv[++i], nullptr);
        } else if (!std::strcmp(argv[i], "--narrow")) {
            o.narrow = true;
        } else {
            photos.push_back(argv[i]);
        }
    }
    if (photos.empty()) {
        std::fprintf(stderr, "usage: zeva_trim_faces [--size N] [--narrow] [--threshold T] [--turn A] PHOTO...\n");
        return 2;
    }
    if (ZEVA_Initialize() != ZEVA_SUCCESS) return 1;
    ZEVA_SetFaceDetectionParameters(!o.narrow, true, o.size);
    if (ZEVA_SetFaceDetectionThreshold(o.threshold) != ZEVA_SUCCESS) return 2;
    for (const char* p : photos) inspect(p, o);
    ZEVA_Finalize();
    return 0;
}
