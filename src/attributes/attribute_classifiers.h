// The eleven attribute classifiers (sparse int8 weights over one-hot LBP
// codes around the crop's feature points), age groups and head angles.
#pragma once

#include <cstdint>
#include <vector>

#include "attributes/lbp_codes.h"
#include "zeva.h"

constexpr int kAttributePointCount = 66;
// Weights of one table: 66 points x 15 x 15 window cells x 128 codes.
constexpr size_t kAttributeTableSize = size_t(kAttributePointCount) * 15 * 15 * 128;
constexpr int kAgeGroupCount = 8;

extern int useLongFeatures;            // 1: the tables are in sparse form

extern const signed char* attribute_gender_weights;
extern const signed char* attribute_smile_weights;
extern const signed char* attribute_closedeyes_weights;
extern const signed char* attribute_age_weights_list[kAgeGroupCount];
constexpr signed char attribute_gender_weights_w0 = -9;
constexpr signed char attribute_smile_weights_w0 = 0;
constexpr signed char attribute_closedeyes_weights_w0 = 2;
constexpr signed char attribute_age_weights_w0 = -11;

// True when the built-in tables hold trained weights (the library may be
// built without them, with all-zero tables).
bool AttributeTablesTrained();

// Score of one classifier: (bias + sum of the selected weights) / 1280.
// Points outside the crop read the window around the clamped position.
float classifyFace_w0(const std::vector<TPoint>& cropPoints, const std::vector<Transformer16>& transformers,
                      const signed char* table, signed char bias);

struct AgeGroups {
    static const char* const NAME[kAgeGroupCount];
    static const int32_t RANGE[kAgeGroupCount][2];
    float p[kAgeGroupCount] = {};
    float average() const;
};

struct MeanPoint {
    float x, y;
};
MeanPoint middle(const TPoint* points, const int* indexes, int n);

// Roll, pan and tilt in degrees from the 70 points in the host's image.
void getFaceAngles(const ZEVA_Features& features, float& roll, float& pan, float& tilt);

// The logistic values of the Part's attribute formulas.
float FemaleFromScore(float s);
float SmileFromScore(float s);
float EyesOpenFromScore(float s);
float AgeGroupFromScore(float s);
