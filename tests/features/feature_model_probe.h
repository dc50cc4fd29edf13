// Whether the facial-feature cascade the library was built with moves
// points at all; tests whose checks need a trained cascade skip without one.
#pragma once

#include "features/shape_fit.h"
#include "image/ippi_image.h"

inline bool FeatureModelMovesPoints() {
    TIppiImage grey(TIM_GRAY_8U);
    if (!grey.AllocNew(96, 96)) return false;
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 96; ++x) grey.PictureRow(y)[x] = uint8_t((x * 7 + y * 13) ^ (x * y));
    const TFacePosition face{48, 48, 60, 0, 0.0};
    FittedShape start{}, fitted{};
    FitFeaturePoints(&grey, face, start, 0);
    FitFeaturePoints(&grey, face, fitted, -1);
    for (const ShapePoint& p : fitted.points)
        if (p.x != 48.0f || p.y != 48.0f) return true;
    return false;
}
