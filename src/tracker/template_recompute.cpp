#include "tracker/template_recompute.h"

#include <cstring>

#include "recognition/face_crop.h"

int RecomputeTemplateFromFaceImage(const TFaceInfo& face, ZEVA_FaceTemplate2& result) {
    std::memset(&result, 0, sizeof result);
    ZEVA_ImageHandle image = 0;
    int status = ZEVA_LoadImageFromBuffer(&image, face.faceImage, 96, 96, 96, ZEVA_PIXEL_LAYOUT(face.faceImageMode));
    if (status != ZEVA_SUCCESS) return status;
    // The stored points are those of the frame the face image was cut from;
    // the image is that cut, so the points are taken into its coordinates.
    ZEVA_Features points;
    ZEVA_FaceTemplate2 computed{};
    status = MapPointsIntoTemplateCrop(face.faceImageFeatures, ZEVA_FEATURE_POINT_COUNT, points);
    if (status == ZEVA_SUCCESS) status = ZEVA_GetFaceTemplateUsingFeatures(image, &points, &computed);
    if (status == ZEVA_SUCCESS) result = computed;
    ZEVA_FreeImage(image);
    return status;
}
