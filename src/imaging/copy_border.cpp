// Block copies into a larger destination with a constant (zero) or a
// replicated border. Rows are copied with memcpy/memset; the replicated
// border copies whole finished rows.
#include <cstring>

#include "imaging/imaging.h"

namespace imaging {
namespace {

// Rejects a layout where the source block placed at (top, left) would run past the destination;
// e.g. left 2 with a 5-wide block needs a destination at least 7 pixels wide. pixelBytes is
// limited to 1..16.
bool border_geometry_ok(const uint8_t* src, int srcStep, Size srcRoi, const uint8_t* dst, int dstStep, Size dstRoi,
                        int top, int left, int pixelBytes) {
    if (!src || !dst || pixelBytes < 1 || pixelBytes > 16) return false;
    if (srcRoi.width < 1 || srcRoi.height < 1 || top < 0 || left < 0) return false;
    if (int64_t(left) + srcRoi.width > dstRoi.width) return false;
    if (int64_t(top) + srcRoi.height > dstRoi.height) return false;
    // A single row is never stepped over, so its step is not checked.
    if (srcStep < int64_t(srcRoi.width) * pixelBytes && srcRoi.height > 1) return false;
    if (dstStep < int64_t(dstRoi.width) * pixelBytes && dstRoi.height > 1) return false;
    return true;
}

// Fills `count` pixels at dst with copies of the pixel at value.
void fill_pixels(uint8_t* dst, const uint8_t* value, int count, int pixelBytes) {
    // One-byte pixels are a plain memset; wider pixels are copied one at a time, and a count of 0
    // writes nothing.
    if (pixelBytes == 1) {
        std::memset(dst, *value, size_t(count));
        return;
    }
    for (int i = 0; i < count; ++i) std::memcpy(dst + size_t(i) * pixelBytes, value, size_t(pixelBytes));
}

}  // namespace

// Places the block at (top, left) and zeroes every other byte of the destination region; bytes
// past dstRoi.width within each step are untouched.
int copy_const_border_px(const uint8_t* src, int srcStep, Size srcRoi, uint8_t* dst, int dstStep, Size dstRoi,
                         int top, int left, int pixelBytes) {
    if (!border_geometry_ok(src, srcStep, srcRoi, dst, dstStep, dstRoi, top, left, pixelBytes))
        return kStatusSizeError;
    const size_t pb = size_t(pixelBytes);
    const size_t leftBytes = size_t(left) * pb;
    const size_t blockBytes = size_t(srcRoi.width) * pb;
    const size_t rowBytes = size_t(dstRoi.width) * pb;
    for (int j = 0; j < dstRoi.height; ++j) {
        uint8_t* row = dst + int64_t(j) * dstStep;
        if (j < top || j >= top + srcRoi.height) {
            std::memset(row, 0, rowBytes);
            continue;
        }
        std::memset(row, 0, leftBytes);
        std::memcpy(row + leftBytes, src + int64_t(j - top) * srcStep, blockBytes);
        // The geometry check guarantees leftBytes + blockBytes <= rowBytes, so this length cannot
        // go negative; with a destination 10 wide, left 2 and a block of 5, it is 3 pixels.
        std::memset(row + leftBytes + blockBytes, 0, rowBytes - leftBytes - blockBytes);
    }
    return kStatusOk;
}

// Each border pixel takes the value of the nearest edge pixel of the block, corners included.
int copy_replicate_border_px(const uint8_t* src, int srcStep, Size srcRoi, uint8_t* dst, int dstStep, Size dstRoi,
                             int top, int left, int pixelBytes) {
    if (!border_geometry_ok(src, srcStep, srcRoi, dst, dstStep, dstRoi, top, left, pixelBytes))
        return kStatusSizeError;
    const size_t pb = size_t(pixelBytes);
    const size_t leftBytes = size_t(left) * pb;
    const size_t blockBytes = size_t(srcRoi.width) * pb;
    const size_t rowBytes = size_t(dstRoi.width) * pb;
    const int right = dstRoi.width - left - srcRoi.width;
    for (int j = 0; j < srcRoi.height; ++j) {
        uint8_t* row = dst + int64_t(top + j) * dstStep;
        std::memcpy(row + leftBytes, src + int64_t(j) * srcStep, blockBytes);
        // The left border repeats the first block pixel and the right border the last one; each
        // source pixel lies just outside the range being filled, so the copies never overlap.
        fill_pixels(row, row + leftBytes, left, pixelBytes);
        fill_pixels(row + leftBytes + blockBytes, row + leftBytes + blockBytes - pb, right, pixelBytes);
    }
    // Top and bottom rows are filled only after every block row has its side borders, so copying
    // the finished first and last rows fills the corners with the corner pixels.
    const uint8_t* firstBlockRow = dst + int64_t(top) * dstStep;
    const uint8_t* lastBlockRow = dst + int64_t(top + srcRoi.height - 1) * dstStep;
    for (int j = 0; j < top; ++j) std::memcpy(dst + int64_t(j) * dstStep, firstBlockRow, rowBytes);
    for (int j = top + srcRoi.height; j < dstRoi.height; ++j)
        std::memcpy(dst + int64_t(j) * dstStep, lastBlockRow, rowBytes);
    return kStatusOk;
}

// For 8-bit samples a pixel's byte count equals its channel count.
int copy_const_border_8u(const uint8_t* src, int srcStep, Size srcRoi, uint8_t* dst, int dstStep, Size dstRoi,
                         int top, int left, int channels) {
    if (channels != 1 && channels != 3 && channels != 4) return kStatusBadArgument;
    return copy_const_border_px(src, srcStep, srcRoi, dst, dstStep, dstRoi, top, left, channels);
}

int copy_replicate_border_8u(const uint8_t* src, int srcStep, Size srcRoi, uint8_t* dst, int dstStep, Size dstRoi,
                             int top, int left, int channels) {
    if (channels != 1 && channels != 3 && channels != 4) return kStatusBadArgument;
    return copy_replicate_border_px(src, srcStep, srcRoi, dst, dstStep, dstRoi, top, left, channels);
}

}  // namespace imaging
