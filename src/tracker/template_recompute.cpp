#include "tracker/template_recompute.h"

#include <cstring>

int RecomputeTemplateFromFaceImage(const TFaceInfo& face, ZEVA_FaceTemplate2& result) {
    std::memset(&result, 0, sizeof result);
    ZEVA_ImageHandle image = 0;
    int status = ZEVA_LoadImageFromBuffer(&image, face.faceImage, 96, 96, 96, ZEVA_PIXEL_LAYOUT(face.faceImageMode));
    if (status != ZEVA_SUCCESS) return status;
    ZEVA_FaceTemplate2 computed{};
    status = ZEVA_GetFaceTemplateUsingFeatures(image, &face.faceImageFeatures, &computed);
    if (status == ZEVA_SUCCESS) result = computed;
    ZEVA_FreeImage(image);
    return status;
}
