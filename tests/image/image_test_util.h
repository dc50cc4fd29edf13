// Small helpers for image tests: pixel access in picture coordinates and
// images filled with a recognisable pattern.
#pragma once

#include <cstdint>
#include <vector>

#include "image/ippi_image.h"

namespace image_test {

inline uint8_t* Pixel(TIppiImage& img, int x, int y) {
    return img.PictureRow(y) + int64_t(x) * BytesPerPixel(img.mode);
}

// Byte c of pixel (x, y) is a function of its position, never 0 or 255.
inline uint8_t PatternValue(int x, int y, int c) { return uint8_t(1 + (x * 7 + y * 31 + c * 59) % 250); }

inline void FillPattern(TIppiImage& img) {
    const int bpp = BytesPerPixel(img.mode);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            for (int c = 0; c < bpp; ++c) Pixel(img, x, y)[c] = PatternValue(x, y, c);
}

inline TIppiImage* MakePattern(TIppiImageMode mode, int w, int h) {
    auto* img = new TIppiImage(mode);
    img->AllocNew(w, h);
    FillPattern(*img);
    return img;
}

}  // namespace image_test
