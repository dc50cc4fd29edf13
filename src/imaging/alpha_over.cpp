// Porter-Duff OVER of two RGBA images.
#include <cstddef>

#include "imaging/imaging.h"

namespace imaging {

// With a = overlay alpha / 255 and b = background alpha / 255: colour =
// a * overlay + (1 - a) * b * background, alpha = a + (1 - a) * b, both
// rounded to the nearest level. dst may be the background itself.
int alpha_over_8u_c4(const uint8_t* overlay, int overlayStep, const uint8_t* background, int backgroundStep,
                     uint8_t* dst, int dstStep, Size roi) {
    if (roi.width < 1 || roi.height < 1) return kStatusSizeError;
    for (int r = 0; r < roi.height; ++r) {
        const uint8_t* o = overlay + static_cast<ptrdiff_t>(overlayStep) * r;
        const uint8_t* b = background + static_cast<ptrdiff_t>(backgroundStep) * r;
        uint8_t* d = dst + static_cast<ptrdiff_t>(dstStep) * r;
        for (int x = 0; x < roi.width; ++x, o += 4, b += 4, d += 4) {
            const uint32_t a = o[3];
            const uint32_t rest = (255 - a) * b[3];  // (1 - a) * b, scaled by 255^2
            const uint32_t aa = a * 255;
            const uint32_t c0 = (aa * o[0] + rest * b[0] + 32512) / 65025;
            const uint32_t c1 = (aa * o[1] + rest * b[1] + 32512) / 65025;
            const uint32_t c2 = (aa * o[2] + rest * b[2] + 32512) / 65025;
            const uint32_t alpha = (aa + rest + 127) / 255;
            d[0] = static_cast<uint8_t>(c0);
            d[1] = static_cast<uint8_t>(c1);
            d[2] = static_cast<uint8_t>(c2);
            d[3] = static_cast<uint8_t>(alpha);
        }
    }
    return kStatusOk;
}

}  // namespace imaging
