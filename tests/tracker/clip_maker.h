// Video clips made from real face photos for the frame tests: each frame a
// grey canvas with photos pasted at chosen centres and scales (panned,
// zoomed, cut by the canvas edge), handed to the library as an image.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "shared_data.h"
#include "zeva.h"

namespace clips {

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // rows from the top, no padding
};

inline Picture LoadPicture(const std::string& path) {
    Picture p;
    ZEVA_ImageHandle h = 0;
    if (ZEVA_LoadImageFromFile(&h, path.c_str()) != ZEVA_SUCCESS) {
        ADD_FAILURE() << "cannot load " << path;
        return p;
    }
    ZEVA_GetImageWidth(h, &p.width);
    ZEVA_GetImageHeight(h, &p.height);
    p.rgb.resize(size_t(p.width) * size_t(p.height) * 3);
    ZEVA_SaveImageToBuffer(h, p.rgb.data(), ZEVA_LAYOUT_RGB24);
    ZEVA_FreeImage(h);
    return p;
}

// A photo of the CelebA identity crops (160 x 160, face about 73 pixels
// wide): its path in the shared folder, and the photo.
inline std::string CelebFile(const std::string& name) { return "datasets/celeba-ids/images/" + name; }
inline Picture CelebPhoto(const std::string& name) { return LoadPicture(shared_data::Path(CelebFile(name))); }

// One photo placed on a frame: its centre on the canvas and its scale.
struct Placement {
    const Picture* photo;
    double centerX, centerY, scale;
};

// A canvas of `grey` with the photos pasted in order (bilinear sampling);
// parts beyond the canvas are cut off.
inline Picture Compose(int width, int height, const std::vector<Placement>& placements, uint8_t grey = 118) {
    Picture canvas;
    canvas.width = width;
    canvas.height = height;
    canvas.rgb.assign(size_t(width) * size_t(height) * 3, grey);
    for (const Placement& p : placements) {
        const Picture& src = *p.photo;
        if (src.rgb.empty()) continue;  // a photo that did not load (its test has failed)
        const double w = src.width * p.scale, h = src.height * p.scale;
        const int x0 = std::max(0, int(std::floor(p.centerX - w / 2))), x1 = std::min(width, int(std::ceil(p.centerX + w / 2)));
        const int y0 = std::max(0, int(std::floor(p.centerY - h / 2))), y1 = std::min(height, int(std::ceil(p.centerY + h / 2)));
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const double sx = (x + 0.5 - (p.centerX - w / 2)) / p.scale - 0.5;
                const double sy = (y + 0.5 - (p.centerY - h / 2)) / p.scale - 0.5;
                if (sx < -0.5 || sy < -0.5 || sx > src.width - 0.5 || sy > src.height - 0.5) continue;
                const int ix = std::min(std::max(int(std::floor(sx)), 0), src.width - 1);
                const int iy = std::min(std::max(int(std::floor(sy)), 0), src.height - 1);
                const int jx = std::min(ix + 1, src.width - 1), jy = std::min(iy + 1, src.height - 1);
                const double fx = std::min(std::max(sx - ix, 0.0), 1.0), fy = std::min(std::max(sy - iy, 0.0), 1.0);
                for (int c = 0; c < 3; ++c) {
                    const auto at = [&](int xx, int yy) { return double(src.rgb[(size_t(yy) * src.width + xx) * 3 + c]); };
                    const double v = (at(ix, iy) * (1 - fx) + at(jx, iy) * fx) * (1 - fy) +
                                     (at(ix, jy) * (1 - fx) + at(jx, jy) * fx) * fy;
                    canvas.rgb[(size_t(y) * width + x) * 3 + c] = uint8_t(std::lround(v));
                }
            }
    }
    return canvas;
}

// The picture as a new library image; the caller frees it.
inline ZEVA_ImageHandle ToImage(const Picture& p) {
    ZEVA_ImageHandle h = 0;
    EXPECT_EQ(ZEVA_LoadImageFromBuffer(&h, p.rgb.data(), p.width, p.height, p.width * 3, ZEVA_LAYOUT_RGB24),
              ZEVA_SUCCESS);
    return h;
}

// Frees an image when it goes out of scope.
struct ImageGuard {
    ZEVA_ImageHandle handle;
    ~ImageGuard() { ZEVA_FreeImage(handle); }
};

}  // namespace clips
