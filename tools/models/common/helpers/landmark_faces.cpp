// zeva_landmark_faces: the library's view of training and evaluation photos
// for the feature-point tools (tools/models/landmarks).
//
//   zeva_landmark_faces [--mirror] [--turn A] [--grey-dir DIR] [--size N] LIST
//
// LIST holds one photo path a line. For every photo the tool runs the
// library's own detection pass (working size from InternalResizeWidth N,
// default 384), keeps the faces above the default threshold level as the
// detector does (out-of-screen faces trimmed), and prints
//
//   photo INDEX WIDTH HEIGHT FACES PATH
//   face CENTERX CENTERY WIDTH SCORE X1 Y1 X2 Y2       (one line a face)
//
// With --grey-dir the library's grey copy of the photo ((1225 R + 2404 G +
// 467 B) >> 12, rows from the top) is written there as INDEX.pgm. With
// --mirror every photo is mirrored left to right before anything else, so
// the tools get the faces and grey pictures of mirrored photos. With
// --turn A every photo (after any mirroring) is turned by A degrees about
// (width / 2, height / 2) with the library's RotateCenter, positive
// clockwise, as ZEVA_RotateImageCenter turns a host's picture: picture point
// p goes to c + R (p - c), R = [[cos A, -sin A], [sin A, cos A]] with y
// growing downward. So the tools can see faces rolled beyond the photos'
// own rolls with the boxes the detector gives them.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "detection/detect_pass.h"
#include "detection/layers_holder.h"
#include "image/ippi_image.h"
#include "zeva.h"

namespace {

int load_picture(const std::string& path, TIppiImage& img) {
    unsigned char magic[4] = {0, 0, 0, 0};
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return -1;
    const size_t n = std::fread(magic, 1, 4, f);
    std::fclose(f);
    void* p = const_cast<char*>(path.c_str());
    int rc = -1;
    if (n >= 2 && magic[0] == 0xFF && magic[1] == 0xD8)
        rc = img.LoadFromJpegFile(p, 0);
    else if (n == 4 && magic[0] == 0x89 && magic[1] == 'P')
        rc = img.LoadFromPngFile(p, 0);
    else if (n >= 2 && magic[0] == 'B' && magic[1] == 'M')
        rc = img.LoadFromFile(p, 0);
    return rc == 0 && img.HasPixels() ? 0 : -1;
}

void mirror_rows(TIppiImage& img) {
    const int bpp = BytesPerPixel(img.mode);
    for (int y = 0; y < img.height; ++y) {
        uint8_t* row = img.PictureRow(y);
        for (int a = 0, b = img.width - 1; a < b; ++a, --b)
            for (int c = 0; c < bpp; ++c) std::swap(row[a * bpp + c], row[b * bpp + c]);
    }
}

bool write_pgm(const std::string& path, const TIppiImage& grey) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "P5\n%d %d\n255\n", grey.width, grey.height);
    bool ok = true;
    for (int y = 0; y < grey.height && ok; ++y)
        ok = std::fwrite(grey.PictureRow(y), 1, size_t(grey.width), f) == size_t(grey.width);
    return std::fclose(f) == 0 && ok;
}

// The detector's trim of faces sticking out of the picture.
bool out_of_screen(const FaceRect& r, int W, int H) {
    return 0.8f * r.y1 + 0.2f * r.y2 < 0.f || 0.8f * r.x1 + 0.2f * r.x2 < 0.f ||
           0.07f * r.y1 + 0.93f * r.y2 >= float(H) || 0.2f * r.x1 + 0.8f * r.x2 >= float(W);
}

}  // namespace

int main(int argc, char** argv) {
    bool mirror = false;
    double turn = 0;
    std::string greyDir, list;
    int resizeWidth = 384;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mirror") {
            mirror = true;
        } else if (a == "--turn" && i + 1 < argc) {
            turn = std::atof(argv[++i]);
        } else if (a == "--grey-dir" && i + 1 < argc) {
            greyDir = argv[++i];
        } else if (a == "--size" && i + 1 < argc) {
            resizeWidth = std::atoi(argv[++i]);
        } else if (list.empty() && a.rfind("--", 0) != 0) {
            list = a;
        } else {
            std::fprintf(stderr, "usage: zeva_landmark_faces [--mirror] [--turn A] [--grey-dir DIR] [--size N] LIST\n");
            return 2;
        }
    }
    std::ifstream in(list);
    if (list.empty() || !in) {
        std::fprintf(stderr, "zeva_landmark_faces: cannot read the photo list '%s'\n", list.c_str());
        return 2;
    }
    if (ZEVA_Initialize() != ZEVA_SUCCESS) {
        std::fprintf(stderr, "zeva_landmark_faces: the library does not initialise\n");
        return 1;
    }
    layers_holder model = layers_holder::copy_default();
    const float minScore = thresholdToConf(4);
    std::string path;
    int index = -1, failed = 0;
    while (std::getline(in, path)) {
        if (path.empty()) continue;
        ++index;
        TIppiImage loaded(TIM_RGB_8U), turned(TIM_RGB_8U);
        if (load_picture(path, loaded) != 0) {
            std::printf("photo %d 0 0 -1 %s\n", index, path.c_str());
            ++failed;
            continue;
        }
        if (mirror) mirror_rows(loaded);
        if (turn != 0) loaded.RotateCenter(turned, turn, loaded.width / 2.0, loaded.height / 2.0);
        TIppiImage& img = turn != 0 ? turned : loaded;
        std::vector<FaceRect> found = detectFace(&img, *model.layers, model.boxes, resizeWidth);
        std::vector<FaceRect> kept;
        for (const FaceRect& r : found)
            if (r.score > minScore && !out_of_screen(r, img.width, img.height)) kept.push_back(r);
        std::printf("photo %d %d %d %d %s\n", index, img.width, img.height, int(kept.size()), path.c_str());
        for (const FaceRect& r : kept) {
            const int width = int(r.x2 - r.x1);
            const int cx = int((r.x1 + r.x2) * 0.5f), cy = int((r.y1 + r.y2) * 0.5f);
            std::printf("face %d %d %d %.6f %.3f %.3f %.3f %.3f\n", cx, cy, width, double(r.score), double(r.x1),
                        double(r.y1), double(r.x2), double(r.y2));
        }
        if (!greyDir.empty()) {
            TIppiImage grey(TIM_GRAY_8U);
            grey.CopyFrom(img);
            if (!grey.HasPixels() || !write_pgm(greyDir + "/" + std::to_string(index) + ".pgm", grey)) {
                std::fprintf(stderr, "zeva_landmark_faces: cannot write the grey copy of %s\n", path.c_str());
                ZEVA_Finalize();
                return 1;
            }
        }
        std::fflush(stdout);
    }
    ZEVA_Finalize();
    if (failed) std::fprintf(stderr, "zeva_landmark_faces: %d photos could not be read\n", failed);
    return 0;
}
