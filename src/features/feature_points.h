// The 70-point feature sets of the feature detector and their named points.
#pragma once

// One point of the internal feature set, in picture pixels.
struct TPointf {
    float x;
    float y;
};

constexpr int kFeaturePointCount = 70;

// The internal feature set: 70 float points, point 0 first. The search works
// in it; the interface truncates it into ZEVA_Features.
struct ZEVA_FeaturesI {
    TPointf points[kFeaturePointCount];

    TPointf& operator[](int i) { return points[i]; }
    const TPointf& operator[](int i) const { return points[i]; }
};
static_assert(sizeof(ZEVA_FeaturesI) == 560, "ZEVA_FeaturesI is 560 bytes");

// Named point sets.
constexpr int kEyeCentre0 = 0;
constexpr int kEyeCentre1 = 1;
constexpr int eyeContour0[8] = {23, 24, 27, 28, 35, 36, 37, 38};
constexpr int eyeContour1[8] = {25, 26, 31, 32, 39, 40, 41, 42};
// Points 0..65 frame the face; 66..69 lie on the sides of the face.
constexpr int kFaceFramePointCount = 66;
