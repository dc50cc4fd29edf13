/*
 * Copies one detection's parameters and model holder, either the library-wide getters for context
 * 0 or a context's entry through WithContext, so the detection works from a fixed copy.
 */
#include "detection/detection_snapshot.h"

#include "frame/parameters.h"

DetectionSnapshot GetDetectionSnapshot(int contextId) {
    DetectionSnapshot s;
    if (contextId == 0) {
        s.Threshold1 = get_paramThreshold1();
        s.InternalResizeWidth = get_paramInternalResizeWidth();
        s.HandleArbitraryRotations = get_paramHandleArbitraryRotations();
        s.TrimOutOfScreenFaces = get_paramTrimOutOfScreenFaces();
        s.TrimFacesWithUncertainFacialFeatures = get_paramTrimFacesWithUncertainFacialFeatures();
        s.holder = layers_holder::copy_default();
        return s;
    }
    const bool found = WithContext(contextId, [&](TParamsEntry& e) {
        s.Threshold1 = e.Threshold1;
        s.InternalResizeWidth = e.InternalResizeWidth;
        s.HandleArbitraryRotations = e.HandleArbitraryRotations;
        s.TrimOutOfScreenFaces = e.TrimOutOfScreenFaces;
        s.TrimFacesWithUncertainFacialFeatures = e.TrimFacesWithUncertainFacialFeatures;
        s.holder = *e.holder;
    });
    if (!found) {
        // Values copied before the lookup failed are discarded by resetting to the struct's
        // defaults, and the built-in model is used.
        s = DetectionSnapshot();
        s.holder = layers_holder::builtin();
        s.contextFound = false;
    }
    return s;
}
