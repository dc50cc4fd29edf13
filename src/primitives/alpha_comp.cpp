// RGBA over RGBA with premultiplied result colours, truncated.
#include <cstdint>

#include "zeva.hpp"

// A's alpha picks the case for each pixel. Both alphas zero give transparent black, and an opaque
// A is copied as it is. Otherwise each colour is scaled by its own alpha, and where both alphas
// are partial, B's share is also scaled by 1 - a/255. Every cast truncates toward zero.
int AlphaComp(const unsigned char* srcA, int stepA, const unsigned char* srcB, int stepB, unsigned char* dst,
              int dstStep, int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    for (int y = 0; y < height; ++y) {
        const unsigned char* pa = srcA + int64_t(y) * stepA;
        const unsigned char* pb = srcB + int64_t(y) * stepB;
        unsigned char* d = dst + int64_t(y) * dstStep;
        for (int x = 0; x < width; ++x, pa += 4, pb += 4, d += 4) {
            const int a = pa[3], b = pb[3];
            const float ea = float(a) / 255.0f, eb = float(b) / 255.0f;
            unsigned char out[4];
            if (a == 0 && b == 0) {
                out[0] = out[1] = out[2] = out[3] = 0;
            } else if (a == 255) {
                out[0] = pa[0], out[1] = pa[1], out[2] = pa[2], out[3] = 255;
            } else if (a == 0) {
                for (int k = 0; k < 3; ++k) out[k] = (unsigned char)(int(float(pb[k]) * eb));
                out[3] = (unsigned char)b;
            } else if (b == 0) {
                for (int k = 0; k < 3; ++k) out[k] = (unsigned char)(int(float(pa[k]) * ea));
                out[3] = (unsigned char)a;
            } else {
                const float rest = 1.0f - ea;
                for (int k = 0; k < 3; ++k) out[k] = (unsigned char)(int(float(pa[k]) * ea + (float(pb[k]) * rest) * eb));
                // Example: a = 51, b = 102 gives ea = 0.2 and rest = 0.8, so the alpha is 102 *
                // 0.8 + 51 = 132.6, stored as 132.
                out[3] = (unsigned char)(int(float(b) * rest + float(a)));
            }
            d[0] = out[0], d[1] = out[1], d[2] = out[2], d[3] = out[3];
        }
    }
    return 0;
}
