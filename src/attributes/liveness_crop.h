// The liveness crop: the square region around the eyes that the liveness
// network sees, and the request that cuts it and runs a model.
#pragma once

#include "zeva.h"

namespace zeva {

// The crop rectangle (corners included) for the 70 feature points of a face
// in a W x H image. Three fixed linear models over the x and y of points
// 23, 24, 25, 26, 27, 31, 37, 38, 41, 42 give the half side (times 1.5)
// and the centre; the box is clamped to the image and made square about
// its longer side.
struct LivenessCropBox {
    int x1, y1, x2, y2;
};
LivenessCropBox liveness_crop_box(const ZEVA_Features& features, int W, int H);

// Cuts the crop of `image` into a new handle scaled to 224 x 224 (the
// caller frees it). Returns the status of the image functions.
int make_liveness_crop(ZEVA_ImageHandle image, const ZEVA_Features& features, ZEVA_ImageHandle& crop);

}  // namespace zeva

// The liveness score of a face: the crop, then the model of the context
// (context 0 or negative: the library-wide model; k >= 1: context k, which
// must exist). *score is written only by a run.
int detect_liveness(ZEVA_ImageHandle image, const ZEVA_Features& features, float* score, int context);
