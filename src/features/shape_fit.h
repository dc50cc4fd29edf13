// The one entry through which detection and the feature interface fit the
// 70 feature points of a face.
#pragma once

#include <array>

#include "image/ippi_image.h"
#include "zeva.h"

struct ShapePoint {
    float x;
    float y;
};
using FittedShape = std::array<ShapePoint, ZEVA_FEATURE_POINT_COUNT>;

// Fits the points of the face at `position` on a TIM_GRAY_8U picture with
// at least one pixel, running the first `stages` stages of the cascade (all
// of them for 0 or less).
void FitFeaturePoints(TIppiImage* grey, const TFacePosition& position, FittedShape& shape, int stages);
