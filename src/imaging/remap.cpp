// Remapping of an RGB image through absolute source-position maps.
#include <cstddef>

#include "imaging/imaging.h"

namespace imaging {

// Positions from 0 to the last column (row) inclusive are inside; the
// neighbour beyond the last column (row) then has weight 0 and is clamped.
// NaN positions count as outside. src and dst must not overlap.
int remap_8u_c3(const uint8_t* src, int srcStep, Size srcSize, const float* xMap, int xMapStep, const float* yMap,
                int yMapStep, uint8_t* dst, int dstStep, Size dstRoi) {
    if (srcSize.width < 1 || srcSize.height < 1 || dstRoi.width < 1 || dstRoi.height < 1) return kStatusSizeError;
    const float lastX = static_cast<float>(srcSize.width - 1);
    const float lastY = static_cast<float>(srcSize.height - 1);
    for (int r = 0; r < dstRoi.height; ++r) {
        const float* mx = reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(xMap) + static_cast<ptrdiff_t>(xMapStep) * r);
        const float* my = reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(yMap) + static_cast<ptrdiff_t>(yMapStep) * r);
        uint8_t* out = dst + static_cast<ptrdiff_t>(dstStep) * r;
        for (int x = 0; x < dstRoi.width; ++x) {
            const float sx = mx[x], sy = my[x];
            if (!(sx >= 0 && sx <= lastX && sy >= 0 && sy <= lastY)) continue;
            const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
            const float fx = sx - x0, fy = sy - y0;
            const int x1 = x0 < srcSize.width - 1 ? x0 + 1 : x0;
            const int y1 = y0 < srcSize.height - 1 ? y0 + 1 : y0;
            const uint8_t* p0 = src + static_cast<ptrdiff_t>(srcStep) * y0;
            const uint8_t* p1 = src + static_cast<ptrdiff_t>(srcStep) * y1;
            for (int c = 0; c < 3; ++c) {
                const float top = p0[x0 * 3 + c] + fx * (p0[x1 * 3 + c] - p0[x0 * 3 + c]);
                const float bottom = p1[x0 * 3 + c] + fx * (p1[x1 * 3 + c] - p1[x0 * 3 + c]);
                const float v = top + fy * (bottom - top);
                out[x * 3 + c] = static_cast<uint8_t>(v + 0.5f);
            }
        }
    }
    return kStatusOk;
}

}  // namespace imaging
