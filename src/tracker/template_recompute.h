// Template of a stored 96x96 face image, for memory images of older versions
// whose templates came from an earlier recognition network: the face image
// is loaded as an image and its template computed with the stored points.
#pragma once

#include "zeva.h"

// Computes the template of `face`'s faceImage with its faceImageFeatures
// (the template computation with feature points, on a 96x96 image of
// faceImageMode's layout), the points (kept in the coordinates of the frame
// the image was cut from) first mapped into the image. ZEVA_SUCCESS or the
// computation's status.
int RecomputeTemplateFromFaceImage(const TFaceInfo& face, ZEVA_FaceTemplate2& result);
