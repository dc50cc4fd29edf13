// The feature point search: places the mean shape on a face position and
// moves it through the stages of the cascade, on an 8-bit grey picture.
//
// Usage (on the grey copy cached with an image handle):
//     FacialFeatureDetector detector;
//     ZEVA_FeaturesI shape;
//     int status = detector.find(grey, position, shape, -1);  // all stages
// A stage count of 1 or more runs that many stages (at most the model's),
// 0 or less runs all of them; the rotation estimator runs 3.
//
// find() reads the model and the picture and writes only the caller's shape:
// any number of searches may run at once, on the same picture too. It
// allocates nothing.
#pragma once

#include "features/feature_model.h"
#include "image/ippi_image.h"
#include "zeva.h"

class FacialFeatureDetector {
public:
    // Fits the 70 points with the built-in model (WA and mean_shape).
    // ZEVA_SUCCESS, or ZEVA_E_BAD_ARGUMENT, with the shape untouched, for a
    // null image, an image without pixels or one that is not TIM_GRAY_8U.
    int find(TIppiImage* image, const TFacePosition& position, ZEVA_FeaturesI& shape, int stages);

    // The same search with a given model and mean shape.
    int find(TIppiImage* image, const TFacePosition& position, ZEVA_FeaturesI& shape, int stages,
             const WheightsAndTransform& model, const ZEVA_FeaturesI& mean);

private:
    TIppiImage* image_ = nullptr;
};

// Number of stages a search runs for a requested count and a model of
// `available` stages.
int StagesToRun(int requested, int available);

// The shape placed on a face position: mapped by the transform, turned by
// the face's rotation and scaled and moved onto the face box.
ZEVA_FeaturesI facePositionToGrid(const TFacePosition& position, const ZEVA_FeaturesI& shape,
                                  GridTransform transform);
// Points mapped by a grid transform.
ZEVA_FeaturesI Transform1(const ZEVA_FeaturesI& points, GridTransform transform);
// Points (x, y) of a 100-unit face frame to (x*w/100 + cx, y*w/100 + cy).
ZEVA_FeaturesI Transform2(const ZEVA_FeaturesI& points, const TFacePosition& position);
// Points turned by `angle` radians about (cx, cy).
ZEVA_FeaturesI rotateGrid(const ZEVA_FeaturesI& points, float cx, float cy, float angle);

// A float feature set to the public one: each coordinate truncated toward
// zero (a value that is not a number gives 0; values beyond the int32 range
// are limited to it).
void TruncateFeatures(const ZEVA_FeaturesI& in, TPoint* out, int count = kFeaturePointCount);

// ZEVAI_DetectFacialFeaturesInRegion and its Ex form, the search exported
// for C++ hosts, are declared in zeva.hpp.
