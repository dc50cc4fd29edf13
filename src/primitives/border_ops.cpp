// Copies into a larger image with a constant or a replicated border.
// Pixels are opaque runs of bytes; margins are filled with block copies.
#include <cstdint>
#include <cstring>
#include <vector>

#include "zeva.hpp"

namespace {

// Returned when a size, step or offset would put the copied block or a row outside its image.
// Nothing is written in that case.
constexpr int kBadGeometry = -3;

// Fills n pixels at dst with the pixel already at dst[0..pb): each copy
// doubles the run written so far.
void fill_by_doubling(unsigned char* dst, int64_t n, int64_t pb) {
    // Each copy reads only the prefix already written, so source and destination never overlap.
    // Example: n = 5 copies 1, 2, then 1 pixel (done goes 1, 2, 4, 5), which is about log2(n)
    // memcpy calls a row.
    if (n <= 0) return;
    int64_t done = 1;
    while (done < n) {
        const int64_t now = done < n - done ? done : n - done;
        std::memcpy(dst + done * pb, dst, size_t(now * pb));
        done += now;
    }
}

// Works in bytes: the typed wrappers pass steps and pixel sizes already multiplied by the element
// size. One full row of the border value is built once. Each destination row then takes either
// that whole pattern or pattern, source row, pattern.
int const_border(const unsigned char* src, int64_t srcStep, int srcWidth, int srcHeight, unsigned char* dst,
                 int64_t dstStep, int dstWidth, int dstHeight, int left, int top, const unsigned char* value,
                 int64_t pb) {
    if (dstWidth <= 0 || dstHeight <= 0) return 0;
    const bool hasRows = srcHeight > 0;
    if (srcWidth < 0 || left < 0 || top < 0 || int64_t(left) + srcWidth > dstWidth) return kBadGeometry;
    // The source step and top are checked only when there are source rows to read.
    if (hasRows && (int64_t(top) + srcHeight > dstHeight || srcStep < srcWidth * pb)) return kBadGeometry;
    if (dstStep < dstWidth * pb) return kBadGeometry;

    // Size stays positive here: dstWidth was checked above and pb comes from a channel count of at
    // least 1.
    std::vector<unsigned char> pattern(size_t(dstWidth * pb));
    std::memcpy(pattern.data(), value, size_t(pb));
    fill_by_doubling(pattern.data(), dstWidth, pb);

    // With no source rows, rowsBegin equals dstHeight, so every row takes the pattern and top is
    // never used.
    const int rowsBegin = hasRows ? top : dstHeight, rowsEnd = hasRows ? top + srcHeight : dstHeight;
    // Example: dstWidth 10, left 2, srcWidth 5 and pb 3 give 6, 15 and 9 bytes.
    const int64_t leftBytes = left * pb, midBytes = srcWidth * pb, rightBytes = (dstWidth - left - srcWidth) * pb;
    for (int y = 0; y < dstHeight; ++y) {
        unsigned char* d = dst + y * dstStep;
        if (y < rowsBegin || y >= rowsEnd) {
            std::memcpy(d, pattern.data(), size_t(dstWidth * pb));
            continue;
        }
        if (leftBytes) std::memcpy(d, pattern.data(), size_t(leftBytes));
        if (midBytes) std::memcpy(d + leftBytes, src + int64_t(y - top) * srcStep, size_t(midBytes));
        if (rightBytes) std::memcpy(d + leftBytes + midBytes, pattern.data(), size_t(rightBytes));
    }
    return 0;
}

// Each destination row copies the source row clamped into [0, srcHeight - 1]. Its left and right
// margins repeat that row's first and last pixel. Unlike const_border, at least one source pixel
// is required. top is not range-checked, because the clamp absorbs any value.
int replicate_border(const unsigned char* src, int64_t srcStep, int srcWidth, int srcHeight, unsigned char* dst,
                     int64_t dstStep, int dstWidth, int dstHeight, int left, int top, int64_t pb) {
    if (dstHeight <= 0) return 0;
    if (pb < 1 || srcWidth < 1 || srcHeight < 1 || left < 0 || int64_t(left) + srcWidth > dstWidth ||
        srcStep < srcWidth * pb || dstStep < dstWidth * pb)
        return kBadGeometry;
    const int64_t right = int64_t(dstWidth) - left - srcWidth;
    for (int y = 0; y < dstHeight; ++y) {
        int64_t sy = int64_t(y) - top;
        // Example: top 2, srcHeight 3 gives sy 0 for y 0 and 1, sy 0..2 for y 2..4, and sy 2 for
        // every later y.
        sy = sy < 0 ? 0 : (sy >= srcHeight ? srcHeight - 1 : sy);
        const unsigned char* s = src + sy * srcStep;
        unsigned char* d = dst + y * dstStep;
        if (left > 0) {
            // Seeds the margin with one pixel so that fill_by_doubling can spread it across the
            // margin.
            std::memcpy(d, s, size_t(pb));
            fill_by_doubling(d, left, pb);
        }
        std::memcpy(d + left * pb, s, size_t(srcWidth * pb));
        if (right > 0) {
            unsigned char* r = d + (int64_t(left) + srcWidth) * pb;
            std::memcpy(r, s + (srcWidth - 1) * pb, size_t(pb));
            fill_by_doubling(r, right, pb);
        }
    }
    return 0;
}

}  // namespace

int CopyConstBorder(const unsigned char* src, int srcStep, int srcWidth, int srcHeight, unsigned char* dst,
                    int dstStep, int dstWidth, int dstHeight, int left, int top, const unsigned char* value,
                    int channels) {
    // For the byte form, channels is the pixel size in bytes.
    if (channels < 1) return kBadGeometry;
    return const_border(src, srcStep, srcWidth, srcHeight, dst, dstStep, dstWidth, dstHeight, left, top, value,
                        channels);
}

int CopyConstBorder(const int* src, int srcStep, int srcWidth, int srcHeight, int* dst, int dstStep, int dstWidth,
                    int dstHeight, int left, int top, const int* value, int channels) {
    if (channels < 1) return kBadGeometry;
    // Steps, the value and the pixel size come in ints and are turned into bytes here.
    const int64_t e = sizeof(int);
    return const_border(reinterpret_cast<const unsigned char*>(src), srcStep * e, srcWidth, srcHeight,
                        reinterpret_cast<unsigned char*>(dst), dstStep * e, dstWidth, dstHeight, left, top,
                        reinterpret_cast<const unsigned char*>(value), channels * e);
}

int CopyReplicateBorder(const unsigned char* src, int srcStep, int srcWidth, int srcHeight, unsigned char* dst,
                        int dstStep, int dstWidth, int dstHeight, int left, int top, int pixelBytes) {
    return replicate_border(src, srcStep, srcWidth, srcHeight, dst, dstStep, dstWidth, dstHeight, left, top,
                            pixelBytes);
}

int CopyReplicateBorder(const float* src, int srcStep, int srcWidth, int srcHeight, float* dst, int dstStep,
                        int dstWidth, int dstHeight, int left, int top, int channels) {
    // Steps come in floats and are turned into bytes. The channel count is not checked here, since
    // replicate_border rejects a pixel size below 1.
    const int64_t e = sizeof(float);
    return replicate_border(reinterpret_cast<const unsigned char*>(src), srcStep * e, srcWidth, srcHeight,
                            reinterpret_cast<unsigned char*>(dst), dstStep * e, dstWidth, dstHeight, left, top,
                            int64_t(channels) * e);
}
