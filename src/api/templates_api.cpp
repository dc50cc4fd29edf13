// Exported template functions: the image looked up, its grey copy made or
// reused, and the work of face_template.h run with no lock held.
#include <cstring>

#include "frame/export_guard.h"
#include "frame/image_table.h"
#include "recognition/face_template.h"
#include "zeva.h"

namespace {

// Looks the handle up and runs work(image, grey). ZEVA_E_BAD_ARGUMENT for an
// invalid handle; with needPixels, also for an image without pixels (there
// is no face to cut from it).
template <class Work>
int WithImage(ZEVA_ImageHandle handle, bool needPixels, Work work) {
    ippiImgStruct* slot = zeva::FindImage(handle);
    if (!slot) return ZEVA_E_BAD_ARGUMENT;
    if (needPixels && !slot->image->HasPixels()) return ZEVA_E_BAD_ARGUMENT;
    TIppiImage* grey = zeva::GreyCopy(slot);
    return work(*slot->image, *grey);
}

}  // namespace

extern "C" ZEVA_API int ZEVA_GetFaceTemplate(ZEVA_ImageHandle image, ZEVA_FaceTemplate2* result) {
    return zeva::exported_call([&] {
        if (!result) return ZEVA_E_BAD_ARGUMENT;
        return WithImage(image, false, [&](TIppiImage& img, TIppiImage& grey) {
            // A result written only on success: the detector may fail.
            ZEVA_FaceTemplate2 fresh;
            std::memcpy(&fresh, result, sizeof fresh);
            const int status = GetFaceTemplate_CNN(img, grey, fresh);
            if (status == ZEVA_SUCCESS) std::memcpy(result, &fresh, sizeof fresh);
            return status;
        });
    });
}

extern "C" ZEVA_API int ZEVA_GetFaceTemplateInRegion(ZEVA_ImageHandle image, const TFacePosition* position,
                                                     ZEVA_FaceTemplate2* result) {
    return zeva::exported_call([&] {
        if (!position || !result) return ZEVA_E_BAD_ARGUMENT;
        const TFacePosition face = *position;
        return WithImage(image, true, [&](TIppiImage& img, TIppiImage& grey) {
            return GetFaceTemplateInRegion_CNN(img, grey, face, *result);
        });
    });
}

extern "C" ZEVA_API int ZEVA_GetFaceTemplateUsingFeatures_GetCropped(ZEVA_ImageHandle image,
                                                                     const ZEVA_Features* points,
                                                                     ZEVA_FaceTemplate2* result,
                                                                     ZEVA_ImageHandle* cropHandle,
                                                                     ZEVA_Features* pointsCopy) {
    return zeva::exported_call([&] {
        if (!points || !result) return ZEVA_E_BAD_ARGUMENT;
        ZEVA_Features copy;
        std::memcpy(copy, *points, sizeof copy);
        return WithImage(image, true, [&](TIppiImage& img, TIppiImage& grey) {
            return GetFaceTemplateUsingFeatures_CNN(img, grey, copy, *result, ZEVA_FEATURE_POINT_COUNT, cropHandle,
                                                    pointsCopy);
        });
    });
}

extern "C" ZEVA_API int ZEVA_GetFaceTemplateUsingFeatures(ZEVA_ImageHandle image, const ZEVA_Features* points,
                                                          ZEVA_FaceTemplate2* result) {
    return ZEVA_GetFaceTemplateUsingFeatures_GetCropped(image, points, result, nullptr, nullptr);
}

extern "C" ZEVA_API int ZEVA_GetFaceTemplateUsingEyes(ZEVA_ImageHandle image, const TPoint* eyes,
                                                      ZEVA_FaceTemplate2* result) {
    return zeva::exported_call([&] {
        if (!eyes || !result) return ZEVA_E_BAD_ARGUMENT;
        ZEVA_Features points{};
        points[0] = eyes[0];
        points[1] = eyes[1];
        return WithImage(image, true, [&](TIppiImage& img, TIppiImage& grey) {
            return GetFaceTemplateUsingFeatures_CNN(img, grey, points, *result, 2, nullptr, nullptr);
        });
    });
}
