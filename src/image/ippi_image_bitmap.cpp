// The bridge between TIppiImage and the BMP file class, and the image
// class's BMP file operations.
#include <algorithm>

#include "image/bmp.h"
#include "image/decode_limits.h"
#include "image/ippi_image.h"
#include "imaging/imaging.h"

namespace {

// Columns are copied in blocks so that the column-major bitmap and the
// row-major image are both walked with some locality.
constexpr int kColumnBlock = 64;


}  // namespace

int TIppiImage::LoadFromBitmap(BMP& bmp) {
    const int W = bmp.TellWidth(), H = bmp.TellHeight();
    if (!AllocNew(W, H)) return -1;
    const int bpp = BytesPerPixel(mode);
    if (mode != TIM_GRAY_8U && mode != TIM_RGB_8U && mode != TIM_RGBA_8U) return 0;  // float modes stay zero
    for (int x0 = 0; x0 < W; x0 += kColumnBlock) {
        const int x1 = std::min(W, x0 + kColumnBlock);
        for (int y = 0; y < H; ++y) {
            uint8_t* row = PictureRow(y);
            for (int x = x0; x < x1; ++x) {
                const RGBApixel p = bmp.Column(x)[y];
                uint8_t* d = row + int64_t(x) * bpp;
                if (mode == TIM_GRAY_8U) {
                    d[0] = imaging::grey_fixed(p.Red, p.Green, p.Blue);
                } else {
                    d[0] = p.Red;
                    d[1] = p.Green;
                    d[2] = p.Blue;  // alpha of RGBA keeps the 255 AllocNew gave it
                }
            }
        }
    }
    return 0;
}

int TIppiImage::SaveToBitmap(BMP& bmp) {
    if (width <= 0 || height <= 0 || !data) return -1;
    if (!bmp.SetSize(width, height)) return -1;
    bmp.SetBitDepth(24);
    const bool isByteMode = mode == TIM_GRAY_8U || mode == TIM_RGB_8U || mode == TIM_RGBA_8U;
    const int bpp = BytesPerPixel(mode);
    for (int x0 = 0; x0 < width; x0 += kColumnBlock) {
        const int x1 = std::min(width, x0 + kColumnBlock);
        for (int y = 0; y < height; ++y) {
            const uint8_t* row = PictureRow(y);
            for (int x = x0; x < x1; ++x) {
                RGBApixel& p = bmp.Column(x)[y];
                if (!isByteMode) {
                    p.Red = p.Green = p.Blue = 0;  // float images are saved black
                    continue;
                }
                const uint8_t* s = row + int64_t(x) * bpp;
                if (mode == TIM_GRAY_8U) {
                    p.Red = p.Green = p.Blue = s[0];
                } else {
                    p.Red = s[0];
                    p.Green = s[1];
                    p.Blue = s[2];
                }
            }
        }
    }
    return 0;
}

int TIppiImage::LoadFromFile(void* path, char wide) {
    // The bitmap's pixels and the image's are held at once.
    zeva::ScopedDecodeCopies copies(2);
    BMP bmp;
    if (!bmp.ReadFromFile(path, wide)) return -1;
    return LoadFromBitmap(bmp) == 0 ? 0 : -1;
}

int TIppiImage::SaveToFile(void* path, char wide) {
    // An image without pixels is refused rather than written as the
    // bitmap's placeholder pixel.
    if (!HasPixels()) return -1;
    BMP bmp;
    if (SaveToBitmap(bmp) != 0) return -1;
    return bmp.WriteToFile(path, wide) ? 0 : -1;
}
