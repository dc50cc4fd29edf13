// Training and measuring helper: cuts liveness crops with the library's own
// crop and scores them with the library's own attribute request.
//
//   zeva_liveness_crops [MODEL.zlm]
//
// A model file given replaces the built-in liveness model. Reads lines from
// standard input:
//   IMAGE OUT            the face the library finds (the widest of
//                        ZEVA_DetectMultipleFaces), its 70 feature points
//                        (ZEVA_DetectFacialFeaturesInRegion), the crop and
//                        the "Liveness" attribute: what `zeva attributes
//                        PICTURE --request Liveness` does for that face
//   IMAGE OUT X1 Y1 .. X10 Y10
//                        the crop and the score (detect_liveness, which the
//                        attribute request calls) with the given points: the
//                        ten the crop reads, in the order it reads them
// OUT "-" writes no crop; otherwise OUT gets 224 x 224 x 3 bytes (R, G, B,
// rows from the top). Prints one line per input: "ok SCORE X1 Y1 .. X10 Y10"
// or "none".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "attributes/liveness_crop.h"
#include "zeva.h"

namespace {

// The points the liveness crop reads, in its order.
constexpr int kCropPoints[10] = {23, 24, 25, 26, 27, 31, 37, 38, 41, 42};

bool find_points(ZEVA_ImageHandle image, ZEVA_Features& points) {
    std::vector<TFacePosition> faces(64);
    int count = 0;
    if (ZEVA_DetectMultipleFaces(image, &count, faces.data(), int(faces.size() * sizeof(TFacePosition))) !=
            ZEVA_SUCCESS ||
        count <= 0)
        return false;
    int best = 0;
    for (int i = 1; i < count && i < int(faces.size()); ++i)
        if (faces[size_t(i)].width > faces[size_t(best)].width) best = i;
    return ZEVA_DetectFacialFeaturesInRegion(image, &faces[size_t(best)], &points) == ZEVA_SUCCESS;
}

bool liveness_score(ZEVA_ImageHandle image, const ZEVA_Features& points, bool given, float& score) {
    // The attribute request also reads the other 60 points, which given
    // points leave out.
    if (given) return detect_liveness(image, points, &score, 0) == ZEVA_SUCCESS;
    char text[256] = {};
    if (ZEVA_DetectFacialAttributeUsingFeatures(image, &points, "Liveness", text, sizeof text) != ZEVA_SUCCESS)
        return false;
    const char* eq = std::strchr(text, '=');
    if (!eq) return false;
    score = std::strtof(eq + 1, nullptr);
    return true;
}

bool write_crop(ZEVA_ImageHandle image, const ZEVA_Features& points, const std::string& out) {
    ZEVA_ImageHandle crop = 0;
    if (zeva::make_liveness_crop(image, points, crop) != ZEVA_SUCCESS) return false;
    std::vector<unsigned char> pixels(224 * 224 * 3);
    int w = 0, h = 0;
    ZEVA_GetImageWidth(crop, &w);
    ZEVA_GetImageHeight(crop, &h);
    bool ok = w == 224 && h == 224 && ZEVA_SaveImageToBuffer(crop, pixels.data(), ZEVA_LAYOUT_RGB24) == ZEVA_SUCCESS;
    ZEVA_FreeImage(crop);
    if (!ok) return false;
    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (!f) return false;
    ok = std::fwrite(pixels.data(), 1, pixels.size(), f) == pixels.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (ZEVA_Initialize() != ZEVA_SUCCESS) return 1;
    if (argc > 1 && ZEVA_SetParameter("LivenessModel", argv[1]) != ZEVA_SUCCESS) {
        std::fprintf(stderr, "zeva_liveness_crops: cannot load %s\n", argv[1]);
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string path, out;
        in >> path >> out;
        ZEVA_Features points = {};
        int given[20];
        bool have = true;
        for (int& v : given) have = have && bool(in >> v);
        ZEVA_ImageHandle image = 0;
        bool ok = ZEVA_LoadImageFromFile(&image, path.c_str()) == ZEVA_SUCCESS;
        if (ok && have) {
            for (int i = 0; i < 10; ++i) points[kCropPoints[i]] = {given[2 * i], given[2 * i + 1]};
        } else if (ok) {
            ok = find_points(image, points);
        }
        float score = 0.f;
        ok = ok && liveness_score(image, points, have, score);
        ok = ok && (out == "-" || write_crop(image, points, out));
        if (image) ZEVA_FreeImage(image);
        if (ok) {
            std::printf("ok %.6f", score);
            for (int p : kCropPoints) std::printf(" %d %d", points[p].x, points[p].y);
            std::printf("\n");
        } else {
            std::printf("none\n");
        }
        std::fflush(stdout);
    }
    ZEVA_Finalize();
    return 0;
}
