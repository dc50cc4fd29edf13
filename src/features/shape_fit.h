// The one entry through which detection and the feature interface fit the
// 70 feature points of a face.
#pragma once

#include "features/feature_points.h"
#include "image/ippi_image.h"
#include "zeva.h"

using ShapePoint = TPointf;
using FittedShape = ZEVA_FeaturesI;

// Fits the points of the face at `position` on a TIM_GRAY_8U picture with
// at least one pixel, running the first `stages` stages of the cascade (all
// of them for 0 or less). Returns ZEVA_E_BAD_ARGUMENT, with the shape
// untouched, for a picture the search refuses.
int FitFeaturePoints(TIppiImage* grey, const TFacePosition& position, FittedShape& shape, int stages);
