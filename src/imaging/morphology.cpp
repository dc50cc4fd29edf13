// Dilation and erosion of 8-bit images over an arbitrary byte mask with
// replicated borders. Each mask row is split into runs of 1s; a run is the
// maximum (or minimum) of consecutive pixels of one source row, read from a
// row padded with its edge pixels.
#include <algorithm>
#include <vector>

#include "imaging/imaging.h"

namespace imaging {
namespace {

struct Run {
    int dy, dx0, dx1;  // offsets from the anchor, dx1 inclusive
};

}  // namespace

int morphology_8u(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, Size roi, int channels,
                  const uint8_t* mask, Size maskSize, IppiPoint anchor, bool dilate) {
    if (!src || !dst || !mask || roi.width < 1 || roi.height < 1) return kStatusSizeError;
    if ((channels != 1 && channels != 3) || maskSize.width < 1 || maskSize.height < 1) return kStatusBadArgument;
    std::vector<Run> runs;
    for (int i = 0; i < maskSize.height; ++i)
        for (int j = 0; j < maskSize.width; ++j) {
            if (!mask[int64_t(i) * maskSize.width + j]) continue;
            int k = j;
            while (k + 1 < maskSize.width && mask[int64_t(i) * maskSize.width + k + 1]) ++k;
            runs.push_back({i - anchor.y, j - anchor.x, k - anchor.x});
            j = k;
        }
    const int w = roi.width, h = roi.height, c = channels;
    if (runs.empty()) {
        for (int y = 0; y < h; ++y)
            std::copy_n(src + int64_t(y) * srcStep, size_t(w) * c, dst + int64_t(y) * dstStep);
        return kStatusOk;
    }
    int left = 0, right = 0;
    for (const Run& r : runs) left = std::max(left, -r.dx0), right = std::max(right, r.dx1);
    // Every source row once, padded with its edge pixels.
    const int64_t padW = int64_t(w) + left + right;
    std::vector<uint8_t> padded(size_t(padW) * c * size_t(h));
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = src + int64_t(y) * srcStep;
        uint8_t* p = padded.data() + int64_t(y) * padW * c;
        for (int64_t x = 0; x < padW; ++x) {
            const int64_t sx = std::clamp<int64_t>(x - left, 0, w - 1);
            for (int k = 0; k < c; ++k) p[x * c + k] = s[sx * c + k];
        }
    }
    std::vector<uint8_t> acc(size_t(w) * c);
    for (int y = 0; y < h; ++y) {
        std::fill(acc.begin(), acc.end(), dilate ? 0 : 255);
        for (const Run& r : runs) {
            const int sy = std::clamp(y + r.dy, 0, h - 1);
            const uint8_t* p = padded.data() + int64_t(sy) * padW * c;
            for (int dx = r.dx0; dx <= r.dx1; ++dx) {
                const uint8_t* q = p + (int64_t(dx) + left) * c;
                if (dilate)
                    for (int64_t i = 0; i < int64_t(w) * c; ++i) acc[size_t(i)] = std::max(acc[size_t(i)], q[i]);
                else
                    for (int64_t i = 0; i < int64_t(w) * c; ++i) acc[size_t(i)] = std::min(acc[size_t(i)], q[i]);
            }
        }
        std::copy(acc.begin(), acc.end(), dst + int64_t(y) * dstStep);
    }
    return kStatusOk;
}

}  // namespace imaging
