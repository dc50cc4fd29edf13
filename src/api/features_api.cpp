// Exported feature and eye functions: the 70 points or the eye centres of
// the first detected face, or of a face whose position the host gives.
#include <cstring>

#include "detection/face_detector.h"
#include "features/feature_dispatch.h"
#include "features/feature_search.h"
#include "frame/export_guard.h"
#include "frame/image_table.h"
#include "zeva.h"

namespace {

// Detects the first face of the handle's image and fits it. On a detection
// failure returns the detector's status with `shape` untouched.
int DetectAndFit(ippiImgStruct* slot, int context, FittedShape& shape) {
    TIppiImage* grey = zeva::GreyCopy(slot);
    TFacePosition face;
    std::memset(&face, 0, sizeof face);
    int count = 0, confidence = 0;
    const int status =
        DetectMultipleFaces_CNN(slot->image, grey, &count, &face, int(sizeof face), confidence, context);
    if (status != ZEVA_SUCCESS) return status;
    return FitFeaturePoints(grey, face, shape, -1);
}

int DetectFeatures(ZEVA_ImageHandle image, ZEVA_Features* features, int context) {
    ippiImgStruct* slot = zeva::FindImage(image);
    if (!slot || !features) return ZEVA_E_BAD_ARGUMENT;
    FittedShape shape{};
    const int status = DetectAndFit(slot, context, shape);
    if (status != ZEVA_SUCCESS) {
        std::memset(*features, 0, sizeof(ZEVA_Features));
        return status;
    }
    TruncateFeatures(shape, *features);
    return ZEVA_SUCCESS;
}

int DetectEyes(ZEVA_ImageHandle image, TPoint* eyes, int context) {
    ippiImgStruct* slot = zeva::FindImage(image);
    if (!slot || !eyes) return ZEVA_E_BAD_ARGUMENT;
    FittedShape shape{};
    const int status = DetectAndFit(slot, context, shape);
    if (status != ZEVA_SUCCESS) return status;
    ZEVA_Features all;
    TruncateFeatures(shape, all);
    eyes[0] = all[0];
    eyes[1] = all[1];
    return ZEVA_SUCCESS;
}

// The fit at the host's position; no detection, no context.
int FitRegion(ZEVA_ImageHandle image, TFacePosition* position, ZEVA_Features* features) {
    ippiImgStruct* slot = zeva::FindImage(image);
    if (!slot || !position || !features) return ZEVA_E_BAD_ARGUMENT;
    return DetectFacialFeaturesInRegion(zeva::GreyCopy(slot), position, features, nullptr, 0);
}

int EyesInRegion(ZEVA_ImageHandle image, TFacePosition* position, TPoint* eyes) {
    if (!eyes) return ZEVA_E_BAD_ARGUMENT;
    ZEVA_Features all;
    const int status = FitRegion(image, position, &all);
    if (status != ZEVA_SUCCESS) return status;
    eyes[0] = all[0];
    eyes[1] = all[1];
    return ZEVA_SUCCESS;
}

}  // namespace

extern "C" ZEVA_API int ZEVA_DetectFacialFeatures(ZEVA_ImageHandle image, ZEVA_Features* features) {
    return zeva::exported_call([&] { return DetectFeatures(image, features, 0); });
}

extern "C" ZEVA_API int ZEVA_DetectFacialFeatures_C(ZEVA_ImageHandle image, ZEVA_Features* features, int context) {
    return zeva::exported_call([&] { return DetectFeatures(image, features, context); });
}

extern "C" ZEVA_API int ZEVA_DetectFacialFeaturesEx(ZEVA_ImageHandle image, ZEVA_Features* features) {
    return zeva::exported_call([&] { return DetectFeatures(image, features, 0); });
}

extern "C" ZEVA_API int ZEVA_DetectFacialFeaturesEx_C(ZEVA_ImageHandle image, ZEVA_Features* features,
                                                      void* /*reserved*/, int context) {
    return zeva::exported_call([&] { return DetectFeatures(image, features, context); });
}

extern "C" ZEVA_API int ZEVA_LocateFacialFeatures(ZEVA_ImageHandle image, ZEVA_Features* features) {
    return zeva::exported_call([&] { return DetectFeatures(image, features, 0); });
}

#define ZEVA_REGION_FORM(name)                                                                         \
    extern "C" ZEVA_API int name(ZEVA_ImageHandle image, TFacePosition* position, ZEVA_Features* features) { \
        return zeva::exported_call([&] { return FitRegion(image, position, features); });           \
    }
ZEVA_REGION_FORM(ZEVA_DetectFacialFeaturesInRegion)
ZEVA_REGION_FORM(ZEVA_DetectFacialFeaturesInRegion_C)
ZEVA_REGION_FORM(ZEVA_DetectFacialFeaturesInRegionFast)
ZEVA_REGION_FORM(ZEVA_DetectFacialFeaturesInRegionFast_C)
ZEVA_REGION_FORM(ZEVA_DetectFacialFeaturesInRegionEx)
ZEVA_REGION_FORM(ZEVA_DetectFacialFeaturesInRegionEx_C)
#undef ZEVA_REGION_FORM

extern "C" ZEVA_API int ZEVA_DetectEyes(ZEVA_ImageHandle image, TPoint* eyes) {
    return zeva::exported_call([&] { return DetectEyes(image, eyes, 0); });
}

extern "C" ZEVA_API int ZEVA_DetectEyes_C(ZEVA_ImageHandle image, TPoint* eyes, int context) {
    return zeva::exported_call([&] { return DetectEyes(image, eyes, context); });
}

extern "C" ZEVA_API int ZEVA_DetectEyesInRegion(ZEVA_ImageHandle image, TFacePosition* position, TPoint* eyes) {
    return zeva::exported_call([&] { return EyesInRegion(image, position, eyes); });
}

extern "C" ZEVA_API int ZEVA_DetectEyesInRegion_C(ZEVA_ImageHandle image, TFacePosition* position, TPoint* eyes) {
    return zeva::exported_call([&] { return EyesInRegion(image, position, eyes); });
}
