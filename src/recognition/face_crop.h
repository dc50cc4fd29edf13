// The 96 x 96 grey face crop the recognition network reads: a square box
// from the 70 feature points (or from the two eye centres alone), turned
// so that the eye line is level, cut with replicated borders and scaled.
// All coordinates are picture coordinates (x right, y down).
#pragma once

#include <array>

#include "detection/cnn_types.h"
#include "image/ippi_image.h"
#include "zeva.h"

constexpr int kFaceCropSide = 96;

// The crop refuses boxes whose side exceeds this bound or four times the
// larger side of the picture (host points are not bounded).
constexpr int kMaxCropBoxSide = 16384;

// Four corners x0, y0, ... x3, y3 of a quadrilateral.
using region = std::array<float, 8>;

// The corners of an upright rectangle: top-left, top-right, bottom-right,
// bottom-left.
region InitRegion_CNN(float x, float y, float w, float h);

// Box and rotation of one crop: the box lies in the picture turned by
// -angle degrees about (centerX, centerY); both corners are inclusive.
struct CropGeometry {
    int left = 0, top = 0, right = 0, bottom = 0;
    int centerX = 0, centerY = 0;
    float angle = 0;
};

// The 70-point geometry (eye-contour means, mouth corners 3 and 4).
void GetParameters_New_CNN(const PointT<float>* points, int& left, int& top, int& right, int& bottom,
                           int& centerX, int& centerY, float& angle);
// The eye geometry from eye centres 0 and 1.
CropGeometry EyeCropGeometry(const TPoint& eye0, const TPoint& eye1);
// The 70-point crop's geometry: the box of the points turned level, the
// centre and angle of the points as given.
CropGeometry SeventyPointCropGeometry(const ZEVA_Features& points);

// Whether a point set of `count` points takes the 70-point crop: 70 points,
// not all of points 2..69 at (0, 0), each within five eye distances of the
// eye midpoint.
bool UsesSeventyPointCrop(const ZEVA_Features& points, int count);

// Cuts the box out of grey (TIM_GRAY_8U) into crop (96 x 96 grey). Returns
// 0, or ZEVA_E_BAD_ARGUMENT (crop untouched) for a box whose side is not
// positive or exceeds the bounds above. scaleX/scaleY get the resize
// factors; `outline` (may be null) gets the picture's outline mapped into
// crop coordinates.
int CropByAngle_Fixed_CNN(TIppiImage& grey, int left, int top, int right, int bottom, int centerX, int centerY,
                          float angle, TIppiImage& crop, double& scaleX, double& scaleY, region* outline);

// The 70-point crop and the eye crop of a point set; 0 or ZEVA_E_BAD_ARGUMENT.
int CropFaceF_New_CNN(TIppiImage* grey, TIppiImage* crop, const ZEVA_Features& points, region* outline);
int CropFaceF_CNN(TIppiImage* grey, TIppiImage* crop, const ZEVA_Features& points, region* outline);
// The crop that the choice rule picks for `count` points.
int CropFaceForTemplate(TIppiImage& grey, const ZEVA_Features& points, int count, TIppiImage& crop);

// The points mapped into the crop that the choice rule makes of them
// (rounded to whole pixels): cropping that crop again with the mapped
// points gives nearly the same crop. 0, or ZEVA_E_BAD_ARGUMENT (mapped
// untouched) when the points give no crop.
int MapPointsIntoTemplateCrop(const ZEVA_Features& points, int count, ZEVA_Features& mapped);

// Copies the inclusive rectangle (x1, y1)-(x2, y2) into dst, reallocated to
// its size; a grey source reflects outside coordinates back in, other modes
// replicate the edge. An empty rectangle copies nothing. Returns 0.
int CopyRectAbs_CNN(TIppiImage& src, int x1, int y1, int x2, int y2, TIppiImage& dst);
