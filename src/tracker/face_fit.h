// Fits between feature point sets: the least-squares similarity transform,
// the face position that a set of 70 feature points implies, and the size
// and spread measures of jitter-averaged feature runs.
#pragma once

#include <vector>

#include "features/feature_points.h"
#include "zeva.h"

// The 11 face-contour points (5..11 and 66..69); the other 59 are inner points.
bool isCountourPoint(int index);
constexpr int kInnerPointCount = 59;

// Mean distance of the inner points from their centre (the x centre an
// integer mean, the y centre a float mean).
float calcFaceSize(const ZEVA_Features& points);

// Population variance (0 for no values) and its root.
float variance(const std::vector<float>& v);
float stddev(const std::vector<float>& v);

float c_Center(const float* values, int n);
void c_Translate(const float* source, float* target, float shift, int n);

// Least-squares similarity transform mapping (fromX, fromY) onto (toX, toY):
// (x, y) -> (s(c x + n y) + tx, s(-n x + c y) + ty). Coincident "from"
// points give non-finite results.
void c_GetTransform(const float* toX, const float* toY, const float* fromX, const float* fromY, int n, float* tx,
                    float* ty, float* scale, float* cos, float* sin);

// The transform fitted over the first to.size() points; angle = -asin(sin).
void transformToFromShift(const std::vector<TPointf>& to, const std::vector<TPointf>& from, float& scale, float& angle,
                          TPointf& shift, TPointf& cosSin);

// The points of `from` mapped by the transform fitted from `from` to `to`.
std::vector<TPointf> transformGridToFrom(const ZEVA_FeaturesI& to, const ZEVA_FeaturesI& from);

// The face position (centre, width, rotation in -90..90 degrees) that the
// feature points imply. Points that fit no transform (all equal, as after a
// run that found nothing) give their mean as the centre, width 0 and
// rotation 0.
TFacePosition GridToFacePosition(const ZEVA_Features& features);
