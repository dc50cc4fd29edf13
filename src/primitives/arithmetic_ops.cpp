// Float arithmetic with a constant.
#include <cstdint>

#include "zeva.hpp"

int MultByConst(const float* src, int srcStep, float* dst, int dstStep, int width, int height, float value) {
    if (width <= 0 || height <= 0) return 0;
    for (int y = 0; y < height; ++y) {
        const float* s = src + int64_t(y) * srcStep;
        float* d = dst + int64_t(y) * dstStep;
        for (int x = 0; x < width; ++x) d[x] = s[x] * value;  // dst may be src
    }
    return 0;
}

int DivideByConst(float* data, int step, int width, int height, float value) {
    if (width <= 0 || height <= 0) return 0;
    for (int y = 0; y < height; ++y) {
        float* d = data + int64_t(y) * step;
        for (int x = 0; x < width; ++x) d[x] = d[x] / value;  // a true division, not the reciprocal
    }
    return 0;
}
