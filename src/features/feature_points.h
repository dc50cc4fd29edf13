// The 70-point feature sets of the feature detector and their named points.
#pragma once

#include "zeva.hpp"

// TPointf (one point in picture pixels) and ZEVA_FeaturesI (the internal
// feature set: 70 float points; the search works in it, the interface
// truncates it into ZEVA_Features) are public types: zeva.hpp.
constexpr int kFeaturePointCount = 70;
static_assert(kFeaturePointCount == ZEVA_FEATURE_POINT_COUNT, "one feature count");

// Named point sets.
constexpr int kEyeCentre0 = 0;
constexpr int kEyeCentre1 = 1;
constexpr int eyeContour0[8] = {23, 24, 27, 28, 35, 36, 37, 38};
constexpr int eyeContour1[8] = {25, 26, 31, 32, 39, 40, 41, 42};
// Points 0..65 frame the face; 66..69 lie on the sides of the face.
constexpr int kFaceFramePointCount = 66;
