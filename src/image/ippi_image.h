// TIppiImage: the library's one in-memory image. Rows are stored bottom-up
// (buffer row 0 is the bottom of the picture), channels R, G, B (, A)
// interleaved; coordinates that member operations take are picture
// coordinates (x from the left, y from the top row).
#pragma once

#include <cstdint>

#include "imaging/imaging.h"

class BMP;
using imaging::IppiPoint;

enum TIppiImageMode : int32_t {
    TIM_GRAY_8U = 0,
    TIM_RGB_8U = 1,
    TIM_RGBA_8U = 2,
    TIM_GRAY_32F = 3,
    TIM_RGB_32F = 4,
    TIM_RGBA_32F = 5,
};

// Bytes a pixel of each mode.
int BytesPerPixel(TIppiImageMode mode);

// Buffers of this many bytes or more are refused.
constexpr int64_t kMaxImageBytes = int64_t(1) << 31;

// Row step for width pixels of mode: 4 * floor((width + 31) / 4) * bpp.
// Computed in 64 bits.
int64_t ImageStep(int width, TIppiImageMode mode);

// True when an image of this size can be allocated: width and height not
// negative and the buffer below kMaxImageBytes.
bool ImageSizeAllowed(int width, int height, TIppiImageMode mode);

// Side of a scaled image for a source side and factor (Resize's rule:
// floored just below the product, or rounded to nearest); -1 when it
// cannot be an image side.
int64_t ScaledLength(int length, double factor, bool floorResize);

struct IppiSize {
    int32_t width;
    int32_t height;
};

class TIppiImage {
public:
    uint8_t* data = nullptr;
    uint8_t* origin = nullptr;  // always equal to data
    int32_t width = 0;
    int32_t height = 0;
    IppiSize roiSize{0, 0};
    int32_t step = 0;
    int32_t size = 0;
    TIppiImageMode mode = TIM_GRAY_8U;
    bool floorResize = true;

    TIppiImage() = default;
    explicit TIppiImage(TIppiImageMode m) : mode(m) {}
    virtual ~TIppiImage();
    TIppiImage(const TIppiImage&) = delete;
    TIppiImage& operator=(const TIppiImage&) = delete;

    // ---- bitmap bridge
    virtual int LoadFromBitmap(BMP& bmp);
    virtual int SaveToBitmap(BMP& bmp);

    // ---- geometry
    virtual int Resize(TIppiImage& dst, double factor, int reserved, int interpolation);
    virtual int Resize(TIppiImage& dst, double factorX, double factorY, int reserved, int interpolation);
    virtual int Rotate(TIppiImage& dst, double angle);
    virtual int RotateCenter(TIppiImage& dst, double angle, double x, double y);

    // ---- rectangle copies; corners inclusive, picture coordinates
    virtual int CopyTo(TIppiImage& dst, int x1, int y1, int x2, int y2, bool intoExisting);
    virtual int CopyToReplicateBorder(TIppiImage& dst, int x1, int y1, int x2, int y2, bool intoExisting);
    int CopyTo(TIppiImage& dst, int x1, int y1, int x2, int y2) { return CopyTo(dst, x1, y1, x2, y2, false); }
    int CopyToReplicateBorder(TIppiImage& dst, int x1, int y1, int x2, int y2) {
        return CopyToReplicateBorder(dst, x1, y1, x2, y2, false);
    }

    // ---- allocation
    // Frees the buffer; sizes and mode keep their values.
    void FreeImage();
    // Zero-filled buffer (alpha 255 in TIM_RGBA_8U). Returns false, leaving
    // no buffer, when the size is refused or memory is short.
    bool AllocNew(int width, int height);
    // Uninitialised buffer; null when refused.
    uint8_t* AllocFast(int width, int height);
    // Takes the sizes of a width x height picture of the same mode into the
    // buffer the image has, when that buffer holds it and is not more than
    // twice as large; the pixels are then undefined, and under
    // AddressSanitizer the bytes past the new rows are out of bounds
    // (large_buffers::shrink). False, changing nothing, when the buffer is
    // missing or does not fit.
    bool ReuseBuffer(int width, int height);
    // True when the image has a buffer for a non-empty picture.
    bool HasPixels() const { return data != nullptr && width > 0 && height > 0; }

    // ---- whole-image copies and conversions
    void Assign(TIppiImage& src);
    void CopyFrom(TIppiImage& src);

    // Picture row y (from the top) as a buffer row pointer.
    uint8_t* PictureRow(int y) { return data + int64_t(height - 1 - y) * step; }
    const uint8_t* PictureRow(int y) const { return data + int64_t(height - 1 - y) * step; }

    // ---- geometry, plain overloads
    int Resize(TIppiImage& dst, double factor, bool linear);
    int Resize(TIppiImage& dst, double factorX, double factorY);
    int Rotate90(TIppiImage& dst, int quarterTurns);

    // ---- colour operations, compositing, warp and morph
    void AddAlpha(TIppiImage& grey);
    int PutOver(TIppiImage& background, TIppiImage& dst, int x, int y);
    int AdjustLevelsWithAlpha(TIppiImage& reference);
    void AdjustLevelsWith(TIppiImage& reference);
    static void AdjustLevelsSingleChannel(TIppiImage& reference, TIppiImage& target, int channel);
    void AdjustLevelsSingleChannelTest(TIppiImage& reference, int channel);
    static void AdjustLevelsWithAlphaSingleChannel(TIppiImage& reference, TIppiImage& target, int channel, float,
                                                   TIppiImage& referenceFine, TIppiImage& targetFine,
                                                   TIppiImage& referenceCoarse, TIppiImage& targetCoarse);
    int GetWarpBufSize() const;
    int GetMorphBufSize() const;
    int InitWarp(IppiPoint* from, IppiPoint* to, int count, float* buffer, int bufferSize);
    int InitMorph(IppiPoint* from, IppiPoint* to, int count, float* buffer, int bufferSize);
    int WarpTo(TIppiImage& dst, float factor, float* buffer);
    int MorphWith(TIppiImage& other, TIppiImage& dst, float t, float* buffer);

    // ---- codecs (path: NUL-terminated 8-bit file name; wide is not read)
    int LoadFromJpegBuffer(unsigned char* data, unsigned int length);
    int LoadFromJpegFile(void* path, char wide);
    // quality: 0 to 100, as libjpeg takes it.
    int SaveToJpegFile(void* path, char wide, int quality);
    int LoadFromPngBuffer(unsigned char* data, unsigned int length);
    int LoadFromPngFile(void* path, char wide);
    int SaveToPngFile(void* path, char wide);
    int LoadFromFile(void* path, char wide);
    int SaveToFile(void* path, char wide);
};

void ApplyGaussianBlurAC4R(TIppiImage& src, TIppiImage& dst, float sigma);
void ConvertImageToFloat(TIppiImage&, TIppiImage* const*);
int WarpImageColor_ippi(TIppiImage& src, float* xMap, float* yMap, int mapStep, TIppiImage& dst);
