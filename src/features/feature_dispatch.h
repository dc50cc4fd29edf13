// Feature fitting on images the caller already holds (no image handle):
// the steps behind the feature interface, for callers inside the library.
#pragma once

#include "features/shape_fit.h"
#include "image/ippi_image.h"
#include "zeva.h"

// Detects the first face with the context's parameters and fits its points
// with all stages. A null image, or a failed detection: `features` zeroed
// and ZEVA_E_BAD_ARGUMENT or the detector's status.
int DetectFacialFeatures(TIppiImage* image, TIppiImage* grey, ZEVA_Features* features, float (*unused)[70],
                         int context);

// Fits the face at `position` with all stages. ZEVA_E_BAD_ARGUMENT for a
// null argument or a grey picture without pixels.
int DetectFacialFeaturesInRegion(TIppiImage* grey, TFacePosition* position, ZEVA_Features* features,
                                 float (*unused)[70], int unusedFlags);

// The same with the trailing arguments of an older form, none of them read.
int DetectFacialFeaturesInRegion(TIppiImage* grey, TFacePosition* position, ZEVA_Features* features,
                                 float (*unused)[70], int unusedFlags, int, int*, int, bool, bool, bool, bool, int);

// n fits at positions shifted along the face's diagonal and scaled, their
// mean truncated. ZEVA_E_BAD_ARGUMENT for n at or below 0 (nothing to
// average) and for the cases of DetectFacialFeaturesInRegion.
int DetectFacialFeaturesInRegionAverage(TIppiImage* grey, TFacePosition* position, ZEVA_Features* features, int n);

// The mean shape from its constants (usable before initialisation).
void GetAverageGrid(ZEVA_FeaturesI* grid);
