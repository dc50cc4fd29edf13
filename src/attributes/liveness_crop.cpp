#include "attributes/liveness_crop.h"

#include <algorithm>

#include "attributes/liveness_models.h"
#include "attributes/passive_liveness.h"
#include "frame/image_table.h"
#include "frame/parameters.h"

namespace zeva {
namespace {

constexpr int kInputSide = 224;
constexpr int kPoints[10] = {23, 24, 25, 26, 27, 31, 37, 38, 41, 42};
// Per point (x coefficient, y coefficient) of the three models. Points 23,
// 24, 27, 37, 38 belong to one eye, 25, 26, 31, 41, 42 to the other (to
// the right in an upright face).
constexpr double kHalf[10][2] = {{-0.5, 0}, {-0.5, 0}, {0.5, 0}, {0.5, 0}, {-0.5, 0},
                                 {0.5, 0},  {-0.5, 0}, {-0.5, 0}, {0.5, 0}, {0.5, 0}};
constexpr double kCentreX[10][2] = {{0.1, 0}, {0.1, 0}, {0.1, 0}, {0.1, 0}, {0.1, 0},
                                    {0.1, 0}, {0.1, 0}, {0.1, 0}, {0.1, 0}, {0.1, 0}};
constexpr double kCentreY[10][2] = {{-0.125, 0.1}, {-0.125, 0.1}, {0.125, 0.1}, {0.125, 0.1}, {-0.125, 0.1},
                                    {0.125, 0.1},  {-0.125, 0.1}, {-0.125, 0.1}, {0.125, 0.1}, {0.125, 0.1}};

// intercept + c1 f1 + ... + c20 f20, added in that order.
double linear_model(const ZEVA_Features& f, const double (&c)[10][2]) {
    double v = 0.0;
    for (int i = 0; i < 10; ++i) {
        v += c[i][0] * double(f[kPoints[i]].x);
        v += c[i][1] * double(f[kPoints[i]].y);
    }
    return v;
}

}  // namespace

LivenessCropBox liveness_crop_box(const ZEVA_Features& features, int W, int H) {
    const int half = int(1.5 * linear_model(features, kHalf));
    const int cx = int(linear_model(features, kCentreX));
    const int cy = int(linear_model(features, kCentreY));
    LivenessCropBox b{std::max(cx - half, 0), std::max(cy - half, 0), std::min(cx + half, W), std::min(cy + half, H)};
    const int w = b.x2 - b.x1, h = b.y2 - b.y1;
    if (h < w) {
        b.x1 += (w - h) / 2;
        b.x2 = b.x1 + h;
    } else {
        b.y1 += (h - w) / 2;
        b.y2 = b.y1 + w;
    }
    return b;
}

int make_liveness_crop(ZEVA_ImageHandle image, const ZEVA_Features& features, ZEVA_ImageHandle& crop) {
    int W = 0, H = 0;
    int status = ZEVA_GetImageWidth(image, &W);
    if (status != ZEVA_SUCCESS) return status;
    if ((status = ZEVA_GetImageHeight(image, &H)) != ZEVA_SUCCESS) return status;
    const LivenessCropBox b = liveness_crop_box(features, W, H);

    ZEVA_ImageHandle t = 0;
    if ((status = ZEVA_CreateEmptyImage(&t)) != ZEVA_SUCCESS) return status;
    if ((status = ZEVA_CopyRect(image, b.x1, b.y1, b.x2, b.y2, t)) != ZEVA_SUCCESS) {
        ZEVA_FreeImage(t);
        return status;
    }
    int width = 0;
    ZEVA_GetImageWidth(t, &width);
    if (width != kInputSide) {
        ZEVA_ImageHandle t2 = 0;
        if ((status = ZEVA_CreateEmptyImage(&t2)) != ZEVA_SUCCESS) {
            ZEVA_FreeImage(t);
            return status;
        }
        status = width > 0 ? ZEVA_ResizeImage(t, t2, (double(kInputSide) / width) * 1.0001) : ZEVA_E_BAD_ARGUMENT;
        ZEVA_FreeImage(t);
        if (status != ZEVA_SUCCESS) {
            ZEVA_FreeImage(t2);
            return status;
        }
        t = t2;
    }
    crop = t;
    return ZEVA_SUCCESS;
}

}  // namespace zeva

int detect_liveness(ZEVA_ImageHandle image, const ZEVA_Features& features, float* score, int context) {
    if (!score) return ZEVA_E_BAD_ARGUMENT;
    ZEVA_ImageHandle crop = 0;
    int status = zeva::make_liveness_crop(image, features, crop);
    if (status != ZEVA_SUCCESS) return status;

    PassiveLivenessModel* model = nullptr;
    if (context >= 1) {
        const TParamsEntry* entry = GetParamsByID(context);
        if (!entry) {
            ZEVA_FreeImage(crop);
            return ZEVA_E_BAD_ARGUMENT;
        }
        model = entry->liveness;
    } else {
        model = zeva::LibraryLivenessModel();
    }
    if (!model) {
        ZEVA_FreeImage(crop);
        return ZEVA_E_MODEL;
    }
    ippiImgStruct* slot = zeva::FindImage(crop);
    if (!slot || !slot->image) {
        ZEVA_FreeImage(crop);
        return ZEVA_E_GENERAL;
    }
    *score = model->run(*slot->image);
    ZEVA_FreeImage(crop);
    return model->error();
}
