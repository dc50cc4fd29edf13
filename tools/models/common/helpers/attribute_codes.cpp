// zeva_attribute_codes: the attribute classifiers' inputs of training and
// evaluation photos, made by the library's own functions, for
// tools/models/attributes.
//
//   zeva_attribute_codes face [--mirror] LIST OUT
//   zeva_attribute_codes eye MEANPOINTS LIST OUT
//
// face: every photo of LIST (one path a line) is loaded, its first face
// detected (a photo without a detected face is taken as one face filling the
// picture, as the data sets hold face crops), its 70 points located, and its
// attribute crop and code images made as an attribute request makes them
// (with --mirror, of the photo mirrored left to right).
// eye: every photo is a single-eye close-up; it is scaled to the size an eye
// has in the attribute crop and put, as it is and mirrored, at both eye
// positions of MEANPOINTS (66 "x y" crop points) on a flat crop; the code
// images of that crop are read at MEANPOINTS.
//
// OUT receives one record a photo: int32 status (0 = made), int32 x and y of
// the 66 crop points, then for each point the 15 x 15 window codes (uint8,
// rows then columns) that the classifiers read.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "attributes/attribute_classifiers.h"
#include "attributes/attribute_request.h"
#include "attributes/filter_desc.h"
#include "zeva.h"

namespace {

constexpr int kCells = 15 * 15;

void window_codes(const std::vector<TPoint>& pts, const Transformer16& t, uint8_t* out) {
    for (int i = 0; i < kAttributePointCount; ++i) {
        const int x = std::clamp(pts[size_t(i)].x, 0, 127), y = std::clamp(pts[size_t(i)].y, 0, 127);
        const int cx = int(t.scale * float(x)), cy = int(t.scale * float(y)), h = t.wndx / 2;
        for (int r = 0; r < 15; ++r)
            for (int c = 0; c < 15; ++c)
                out[i * kCells + r * 15 + c] = uint8_t(t.image.at(cx - h + c + WNDX, cy - h + r + WNDX));
    }
}

void write_record(FILE* f, int status, const std::vector<TPoint>& pts, const std::vector<uint8_t>& codes) {
    int32_t head[1 + 2 * kAttributePointCount] = {};
    head[0] = status;
    for (int i = 0; i < kAttributePointCount && size_t(i) < pts.size(); ++i) {
        head[1 + 2 * i] = pts[size_t(i)].x;
        head[2 + 2 * i] = pts[size_t(i)].y;
    }
    std::fwrite(head, sizeof head, 1, f);
    std::fwrite(codes.data(), 1, codes.size(), f);
}

int face_codes(const std::string& path, bool mirror, std::vector<TPoint>& pts,
               std::vector<uint8_t>& codes) {
    ZEVA_ImageHandle img = 0;
    int rc = ZEVA_LoadImageFromFile(&img, path.c_str());
    if (rc != ZEVA_SUCCESS) return rc;
    if (mirror) ZEVA_MirrorImage(img, true);
    int w = 0, h = 0;
    ZEVA_GetImageWidth(img, &w);
    ZEVA_GetImageHeight(img, &h);
    TFacePosition pos{};
    if (ZEVA_DetectFace(img, &pos) != ZEVA_SUCCESS) pos = TFacePosition{w / 2, h / 2, std::min(w, h) * 3 / 4, 0, 0.0};
    ZEVA_Features f;
    rc = ZEVA_DetectFacialFeaturesInRegion(img, &pos, &f);
    zeva::FaceCodes fc;
    if (rc == ZEVA_SUCCESS) rc = zeva::ComputeFaceCodes(img, f, fc);
    ZEVA_FreeImage(img);
    if (rc != ZEVA_SUCCESS || fc.transformers.empty()) return rc != ZEVA_SUCCESS ? rc : -1;
    pts = fc.cropPoints;
    window_codes(pts, fc.transformers[0], codes.data());
    return 0;
}

int grey_of(ZEVA_ImageHandle h, ByteImageBuf& out) { return out.FromImage(h); }

int eye_codes(const std::string& path, const std::vector<TPoint>& mean, std::vector<uint8_t>& codes) {
    static const int kEyeA[8] = {23, 24, 27, 28, 35, 36, 37, 38};
    static const int kEyeB[8] = {25, 26, 31, 32, 39, 40, 41, 42};
    auto centre_and_width = [&](const int (&idx)[8], float& cx, float& cy, float& width) {
        float lo = 1e9f, hi = -1e9f, sx = 0, sy = 0;
        for (int i : idx) {
            sx += float(mean[size_t(i)].x);
            sy += float(mean[size_t(i)].y);
            lo = std::min(lo, float(mean[size_t(i)].x));
            hi = std::max(hi, float(mean[size_t(i)].x));
        }
        cx = sx / 8;
        cy = sy / 8;
        width = hi - lo;
    };
    ZEVA_ImageHandle img = 0, scaled = 0;
    int rc = ZEVA_LoadImageFromFile(&img, path.c_str());
    if (rc != ZEVA_SUCCESS) return rc;
    int w = 0;
    ZEVA_GetImageWidth(img, &w);
    float ax, ay, aw, bx, by, bw;
    centre_and_width(kEyeA, ax, ay, aw);
    centre_and_width(kEyeB, bx, by, bw);
    // The close-ups show the eye over about 70 % of their width.
    const double factor = double((aw + bw) * 0.5f) / (0.7 * double(std::max(w, 1)));
    ZEVA_CreateEmptyImage(&scaled);
    rc = ZEVA_ResizeImage(img, scaled, factor);
    ByteImageBuf eye, eye_m;
    if (rc == ZEVA_SUCCESS) rc = grey_of(scaled, eye);
    if (rc == ZEVA_SUCCESS) rc = ZEVA_MirrorImage(scaled, true);
    if (rc == ZEVA_SUCCESS) rc = grey_of(scaled, eye_m);
    ZEVA_FreeImage(scaled);
    ZEVA_FreeImage(img);
    if (rc != ZEVA_SUCCESS || eye.width < 1 || eye.height < 1) return rc != ZEVA_SUCCESS ? rc : -1;
    long long sum = 0;
    for (uint8_t v : eye.pixels) sum += v;
    ByteImageBuf crop;
    crop.resize(128, 128);
    std::fill(crop.pixels.begin(), crop.pixels.end(), uint8_t(sum / (long long)eye.pixels.size()));
    // Image left eye (first group) gets the mirrored close-up, the other
    // eye the close-up as it is: both kinds of eye are seen by both groups.
    auto paste = [&](const ByteImageBuf& src, float cx, float cy) {
        const int x0 = int(cx) - src.width / 2, y0 = int(cy) - src.height / 2;
        for (int y = 0; y < src.height; ++y)
            for (int x = 0; x < src.width; ++x) {
                const int X = x0 + x, Y = y0 + y;
                if (X >= 0 && X < 128 && Y >= 0 && Y < 128) crop.at(X, Y) = src.at(x, y);
            }
    };
    paste(eye_m, ax, ay);
    paste(eye, bx, by);
    std::vector<Transformer16> t;
    rc = filterImageByDescription16(crop, attributeGenderFilterDescription, t);
    if (rc != ZEVA_SUCCESS || t.empty()) return rc != ZEVA_SUCCESS ? rc : -1;
    window_codes(mean, t[0], codes.data());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s face [--mirror] LIST OUT | eye MEANPOINTS LIST OUT\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    int a = 2;
    bool mirror = false;
    std::vector<TPoint> mean;
    if (mode == "face") {
        if (a < argc && std::strcmp(argv[a], "--mirror") == 0) {
            mirror = true;
            ++a;
        }
    } else if (mode == "eye") {
        std::ifstream in(argv[a++]);
        TPoint p;
        while (in >> p.x >> p.y) mean.push_back(p);
        if (mean.size() < size_t(kAttributePointCount)) {
            std::fprintf(stderr, "MEANPOINTS needs 66 points\n");
            return 2;
        }
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    if (argc < a + 2) return 2;
    std::ifstream list(argv[a]);
    FILE* out = std::fopen(argv[a + 1], "wb");
    if (!list || !out) {
        std::fprintf(stderr, "cannot open the list or the output\n");
        return 1;
    }
    if (ZEVA_Initialize() != ZEVA_SUCCESS) return 1;
    ZEVA_SetNumThreads(1);
    std::string path;
    std::vector<uint8_t> codes(size_t(kAttributePointCount) * kCells);
    while (std::getline(list, path)) {
        if (path.empty()) continue;
        std::vector<TPoint> pts(size_t(kAttributePointCount), TPoint{0, 0});
        std::fill(codes.begin(), codes.end(), 0);
        const int rc = mode == "eye" ? eye_codes(path, mean, codes) : face_codes(path, mirror, pts, codes);
        write_record(out, rc, mode == "eye" ? mean : pts, codes);
    }
    std::fclose(out);
    ZEVA_Finalize();
    return 0;
}
