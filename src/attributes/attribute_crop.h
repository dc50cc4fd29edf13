// The attribute crop: a square, eye-aligned grey-level face crop with the
// feature points moved into it.
#pragma once

#include <vector>

#include "zeva.h"

// Cuts the box (x1, y1)-(x2, y2), given in a frame rotated by `angle`
// degrees about (cx, cy), upright out of `source` into `destination`, about
// `size` pixels wide; scaleX and scaleY receive the resize factors.
int cropByAngle(ZEVA_ImageHandle source, int x1, int y1, int x2, int y2, int cx, int cy, float angle,
                ZEVA_ImageHandle destination, float& scaleX, float& scaleY, int size);

// Replaces the image in `image` by the eye-aligned square crop of side
// `size` and moves the `count` points into it, in place.
int fCropFace_Precise(ZEVA_ImageHandle image, TFacePosition position, int size, TPoint* points, int count);

// The non-destructive form: a new handle `crop` (the caller frees it) with
// the crop, and the points in crop coordinates.
int cropFace(ZEVA_ImageHandle image, TFacePosition position, const std::vector<TPoint>& points, int size,
             unsigned& crop, std::vector<TPoint>& cropPoints);
