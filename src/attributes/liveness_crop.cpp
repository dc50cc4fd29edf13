/*
 * Cuts a square crop around ten feature points of a face and scores it with a liveness model.
 * liveness_crop_box derives the box from fixed linear models, make_liveness_crop copies the box
 * and resizes it to the network's side, and detect_liveness picks the context's model or the
 * library-wide one and runs it on the crop. Each image handle made on the way is freed on every
 * failure path.
 */
#include "attributes/liveness_crop.h"

#include <algorithm>
#include <cstdint>

#include "attributes/liveness_models.h"
#include "attributes/passive_liveness.h"
#include "frame/image_table.h"
#include "frame/parameters.h"
#include "frame/saturate.h"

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
    // Host points reach up to the ends of int32: the box is worked out in
    // int64 from saturated values and brought back into int32.
    const int64_t half = saturate_int(1.5 * linear_model(features, kHalf));
    const int64_t cx = saturate_int(linear_model(features, kCentreX));
    const int64_t cy = saturate_int(linear_model(features, kCentreY));
    int64_t x1 = std::max<int64_t>(cx - half, 0), y1 = std::max<int64_t>(cy - half, 0);
    int64_t x2 = std::min<int64_t>(cx + half, W), y2 = std::min<int64_t>(cy + half, H);
    const int64_t w = x2 - x1, h = y2 - y1;
    // The longer side is trimmed to the length of the shorter one, centred: w 300 and h 200 move
    // x1 by 50 and set x2 = x1 + 200.
    if (h < w) {
        x1 += (w - h) / 2;
        x2 = x1 + h;
    } else {
        y1 += (h - w) / 2;
        y2 = y1 + w;
    }
    return {saturate_int(x1), saturate_int(y1), saturate_int(x2), saturate_int(y2)};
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
    // A copy already 224 wide is used as it is; otherwise it is scaled by slightly more than 224 /
    // width, and a zero width fails as a bad argument.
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
    // A context of 1 or above must name existing parameters; an unknown one fails before any model
    // is used.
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
    // The model reads the library's internal image behind the crop handle, which is found in the
    // image table.
    ippiImgStruct* slot = zeva::FindImage(crop);
    if (!slot || !slot->image) {
        ZEVA_FreeImage(crop);
        return ZEVA_E_GENERAL;
    }
    *score = model->run(*slot->image, status);
    ZEVA_FreeImage(crop);
    return status;
}
