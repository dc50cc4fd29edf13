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
            // Weights in 1/1024 steps; whole positions copy exactly.
            const int fx = static_cast<int>((sx - x0) * 1024.0f + 0.5f);
            const int fy = static_cast<int>((sy - y0) * 1024.0f + 0.5f);
            // The neighbour past the last column (row) has weight 0: clamp it.
            const int dx = x0 < srcSize.width - 1 ? 3 : 0;
            const ptrdiff_t dy = y0 < srcSize.height - 1 ? srcStep : 0;
            const int w00 = (1024 - fx) * (1024 - fy), w01 = fx * (1024 - fy), w10 = (1024 - fx) * fy, w11 = fx * fy;
            const uint8_t* p = src + static_cast<ptrdiff_t>(srcStep) * y0 + x0 * 3;
            uint8_t* o = out + x * 3;
            for (int c = 0; c < 3; ++c)
                o[c] = static_cast<uint8_t>((w00 * p[c] + w01 * p[c + dx] + w10 * p[c + dy] + w11 * p[c + dy + dx] +
                                             (1 << 19)) >> 20);
        }
    }
    return kStatusOk;
}

}  // namespace imaging
