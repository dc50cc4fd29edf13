// Exported feature and eye functions: the 70 points or the eye centres of
// the first detected face, or of a face whose position the host gives.
#include <cmath>
#include <cstring>

#include "detection/face_detector.h"
#include "features/feature_dispatch.h"
#include "features/feature_model.h"
#include "features/feature_search.h"
#include "features/grid.h"
#include "frame/export_guard.h"
#include "frame/image_table.h"
#include "frame/overlap.h"
#include "frame/saturate.h"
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

// Exported functions around the mean shape and the face frame: the mean
// shape itself, the mean shape placed on a face position, and a face image
// cut out around a set of feature points.

// The mean shape from its constants; usable before the library is
// initialised.
void GetAverageGrid(ZEVA_FeaturesI* grid) {
    if (!grid) return;
    const std::vector<TPointf> mean = GetMeanShape();
    std::memcpy(grid->points, mean.data(), sizeof grid->points);
}

namespace {

// Frames and scaled points beyond this could overflow an int.
constexpr int kFrameLimit = 1000000000;

// A handle that is freed unless it is released to the caller.
struct OwnedImage {
    ZEVA_ImageHandle handle = 0;
    bool made = false;
    int create() {
        const int status = ZEVA_CreateEmptyImage(&handle);
        made = status == ZEVA_SUCCESS;
        return status;
    }
    ~OwnedImage() {
        if (made) ZEVA_FreeImage(handle);
    }
};

int ExtractFaceImage(ZEVA_ImageHandle image, const ZEVA_Features* features, int width, int height,
                     ZEVA_ImageHandle* newImage, ZEVA_Features* newFeatures) {
    ippiImgStruct* slot = zeva::FindImage(image);
    if (!slot || !features || !newImage || !newFeatures) return ZEVA_E_BAD_ARGUMENT;
    if (width <= 0 || height <= 0) return ZEVA_E_BAD_ARGUMENT;
    // The input points are read point by point while the new points are
    // written, and the handle is written last: new points partly over the
    // input points would overwrite points not yet read, and a handle over
    // either set of points would replace one. New points over the input
    // points themselves are fine: each point is read before it is replaced.
    if (zeva::ObjectsOverlap(newImage, newFeatures, newFeatures == features ? nullptr : features))
        return ZEVA_E_BAD_ARGUMENT;

    TGrid grid;
    for (int i = 0; i < kFaceFramePointCount; ++i)
        grid.AddNode(TSPoint{float((*features)[i].x), float((*features)[i].y)});
    int left = 0, top = 0, right = 0, bottom = 0;
    CalculateFaceFramePositionNB(grid, &left, &top, &right, &bottom, slot->image->width, slot->image->height);
    // Points that frame no area (all-zero points, for one) or a frame beyond
    // what the image calls can take.
    if (right <= left || bottom <= top) return ZEVA_E_BAD_ARGUMENT;
    for (int v : {left, top, right, bottom})
        if (v < -kFrameLimit || v > kFrameLimit) return ZEVA_E_BAD_ARGUMENT;

    OwnedImage made, temp;
    int status;
    if ((status = made.create()) != ZEVA_SUCCESS || (status = temp.create()) != ZEVA_SUCCESS) return status;
    if ((status = ZEVA_CopyRect(image, left, top, right, bottom, temp.handle)) != ZEVA_SUCCESS) return status;
    if ((status = ZEVA_ResizeImage(temp.handle, made.handle, width / double(right - left))) != ZEVA_SUCCESS)
        return status;

    const float f = float(width) / float(right - left);
    for (int i = 0; i < kFaceFramePointCount; ++i)
        (*newFeatures)[i] = {zeva::saturate_int((float((*features)[i].x) - float(left)) * f),
                             zeva::saturate_int((float((*features)[i].y) - float(top)) * f)};
    made.made = false;
    *newImage = made.handle;
    return ZEVA_SUCCESS;
}

}  // namespace

extern "C" ZEVA_API int ZEVA_ExtractFaceImage(ZEVA_ImageHandle image, const ZEVA_Features* features, int width,
                                              int height, ZEVA_ImageHandle* newImage,
                                              ZEVA_Features* newFeatures) {
    return zeva::exported_call([&] { return ExtractFaceImage(image, features, width, height, newImage, newFeatures); });
}

extern "C" ZEVA_API int ZEVA_GetMeanGrid(float* points) {
    return zeva::exported_call([&] {
        if (!points) return ZEVA_E_BAD_ARGUMENT;
        EnsureFeatureModel();
        std::memcpy(points, mean_shape.points, sizeof mean_shape.points);
        return ZEVA_SUCCESS;
    });
}

extern "C" ZEVA_API int ZEVA_FacePositionToGrid(const TFacePosition* facePosition, float* points) {
    return zeva::exported_call([&] {
        if (!facePosition || !points) return ZEVA_E_BAD_ARGUMENT;
        EnsureFeatureModel();
        const ZEVA_FeaturesI placed = facePositionToGrid(*facePosition, mean_shape, WA.transform);
        std::memcpy(points, placed.points, sizeof placed.points);
        return ZEVA_SUCCESS;
    });
}
