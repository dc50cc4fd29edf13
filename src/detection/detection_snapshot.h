// What one detection reads from the parameters: the library-wide values or
// a context's, and its model, copied once at the start of the detection.
#pragma once

#include <cstdint>

#include "detection/layers_holder.h"

struct DetectionSnapshot {
    int32_t Threshold1 = 4;
    int32_t InternalResizeWidth = 128;
    bool HandleArbitraryRotations = true;
    bool TrimOutOfScreenFaces = true;
    bool TrimFacesWithUncertainFacialFeatures = true;
    layers_holder holder;   // the model; stays valid until ZEVA_Finalize
    bool contextFound = true;
};

// Context 0: the library-wide values, each read under its own mutex, and a
// copy of the library-wide holder. Context k: the context's values and
// holder, copied under corvaneMutex_params. An identifier that names no
// context gives the fallback set (Threshold1 4, InternalResizeWidth 128,
// the three flags true, the built-in model) with contextFound false.
DetectionSnapshot GetDetectionSnapshot(int contextId);
