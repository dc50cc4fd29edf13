/*
 * Fits feature points on 8-bit grey images in three ways: detect the first face and fit it, fit at
 * a position the caller gives, or average several fits around a given position. Every path passes
 * through fittable, uses FitFeaturePoints, and truncates the fitted shape into integer
 * ZEVA_Features.
 */
#include "features/feature_dispatch.h"

#include <cmath>
#include <cstring>

#include "detection/face_detector.h"
#include "features/feature_search.h"
#include "frame/saturate.h"

namespace {

bool fittable(const TIppiImage* grey) { return grey && grey->HasPixels() && grey->mode == TIM_GRAY_8U; }

}  // namespace

// The output is zeroed once the pointer is known to be valid, so every later failure leaves all
// points at zero.
int DetectFacialFeatures(TIppiImage* image, TIppiImage* grey, ZEVA_Features* features, float (*)[70],
                         int context) {
    if (!features) return ZEVA_E_BAD_ARGUMENT;
    std::memset(*features, 0, sizeof(ZEVA_Features));
    if (!image) return ZEVA_E_BAD_ARGUMENT;
    TFacePosition face;
    std::memset(&face, 0, sizeof face);
    int count = 0, confidence = 0;
    const int status = DetectMultipleFaces_CNN(image, grey, &count, &face, int(sizeof face), confidence, context);
    if (status != ZEVA_SUCCESS) return status;
    // The grey image is checked only after detection, which uses the colour image as well.
    if (!fittable(grey)) return ZEVA_E_BAD_ARGUMENT;
    FittedShape shape{};
    FitFeaturePoints(grey, face, shape, -1);
    TruncateFeatures(shape, *features);
    return ZEVA_SUCCESS;
}

int DetectFacialFeaturesInRegion(TIppiImage* grey, TFacePosition* position, ZEVA_Features* features, float (*)[70],
                                 int) {
    if (!position || !features || !fittable(grey)) return ZEVA_E_BAD_ARGUMENT;
    FittedShape shape{};
    FitFeaturePoints(grey, *position, shape, -1);
    TruncateFeatures(shape, *features);
    return ZEVA_SUCCESS;
}

// The wider overload forwards to the one above and ignores its extra arguments.
int DetectFacialFeaturesInRegion(TIppiImage* grey, TFacePosition* position, ZEVA_Features* features,
                                 float (*unused)[70], int unusedFlags, int, int*, int, bool, bool, bool, bool, int) {
    return DetectFacialFeaturesInRegion(grey, position, features, unused, unusedFlags);
}

int DetectFacialFeaturesInRegionAverage(TIppiImage* grey, TFacePosition* position, ZEVA_Features* features, int n) {
    if (!position || !features || !fittable(grey) || n <= 0) return ZEVA_E_BAD_ARGUMENT;
    // For example, width 148 and n=3 give A=4, so the shifts are -4, 0 and 4. With grow +1 the
    // widths become 144, 148 and 152.
    const float A = ((float(position->width) / 37.0f) / float(n)) * 3.0f;
    FittedShape sum{};
    for (int i = 0; i < n; ++i) {
        TFacePosition p = *position;
        int s = 0, grow = 0;  // centre shift, and the sign it changes the width with
        // With n=2 and width 148, A=6 and the shifts are -4 and +4. With grow -1 the widths become
        // 152 and 144.
        if (n == 2) {
            s = zeva::saturate_int(2.0f * (float(2 * i - 1) * A / 3.0f));
            grow = -1;
        } else if (n == 3) {
            s = zeva::saturate_int(float(i - 1) * A);
            grow = 1;
        } else if (n >= 4) {
            // k skips 0 for even n. With n=4 and width 592, k runs -2, -1, 1, 2, A=12, so the
            // shifts are -30, -15, 15 and 30. An n of 1 leaves s at 0 and makes a single fit at
            // the given position.
            int k = i - n / 2;
            if (n % 2 == 0 && i >= n / 2) k += 1;
            s = zeva::saturate_int(float(k) * A * 1.25f);
            grow = -1;
        }
        // Both coordinates shift by the same s, which moves the position diagonally. Each sum is
        // taken in int64_t and saturated back to int.
        p.centerX = zeva::saturate_int(int64_t(p.centerX) + s);
        p.centerY = zeva::saturate_int(int64_t(p.centerY) + s);
        p.width = zeva::saturate_int(int64_t(p.width) + int64_t(grow) * s);
        FittedShape fit{};
        FitFeaturePoints(grey, p, fit, -1);
        for (int j = 0; j < kFeaturePointCount; ++j) {
            sum[j].x += fit[j].x;
            sum[j].y += fit[j].y;
        }
    }
    // Dividing the summed coordinates by n gives the mean of the n fits.
    for (ShapePoint& q : sum.points) q = {q.x / float(n), q.y / float(n)};
    TruncateFeatures(sum, *features);
    return ZEVA_SUCCESS;
}
