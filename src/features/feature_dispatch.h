// Feature fitting on images the caller already holds (no image handle):
// the steps behind the feature interface, for callers inside the library.
// Defined in src/api/features_cxx_api.cpp: DetectFacialFeatures runs the
// detector first, and the detector itself uses the feature fit.
#pragma once

#include "features/shape_fit.h"
#include "image/ippi_image.h"
#include "zeva.h"
#include "zeva.hpp"

// DetectFacialFeatures, the two DetectFacialFeaturesInRegion forms,
// DetectFacialFeaturesInRegionAverage and GetAverageGrid are exported for
// C++ hosts and declared in zeva.hpp.
