/*
 * Turns a point set into a face template. The points are copied, the 96 x 96 crop chosen by
 * CropFaceForTemplate is cut, its rows are copied into a network buffer, the recognition network
 * runs, and the template record is filled. GetFaceTemplateInRegion_CNN first fits the 70 points
 * inside a given face position, and GetFaceTemplate_CNN first detects a face. Each of them stops
 * at the first status that is not success.
 */
#include "recognition/face_template.h"

#include <cstring>
#include <vector>

#include "detection/cnn_types.h"
#include "detection/face_detector.h"
#include "features/shape_fit.h"
#include "frame/saturate.h"
#include "recognition/face_crop.h"
#include "recognition/recognition_network.h"

namespace {

// The fitted points as the interface gives them: truncated toward zero.
void TruncatePoints(const FittedShape& shape, ZEVA_Features& points) {
    // saturate_int keeps each fitted coordinate within int instead of leaving an out-of-range
    // conversion.
    for (int i = 0; i < ZEVA_FEATURE_POINT_COUNT; ++i)
        points[i] = TPoint{zeva::saturate_int(shape[i].x), zeva::saturate_int(shape[i].y)};
}

}  // namespace

int GetFaceTemplateUsingFeatures_CNN(TIppiImage& /*image*/, TIppiImage& grey, const ZEVA_Features& points,
                                     ZEVA_FaceTemplate2& result, int count, unsigned int* cropHandle,
                                     ZEVA_Features* pointsCopy) {
    ZEVA_Features kept;
    // Works on a private copy, which is also what pointsCopy receives.
    std::memcpy(kept, points, sizeof kept);

    TIppiImage crop(TIM_GRAY_8U);
    const int cropped = CropFaceForTemplate(grey, kept, count, crop);
    if (cropped != 0) return cropped;

    // The buffer's stride may differ from the crop width, so rows are copied one at a time.
    ImageBuff<unsigned char, 1> buffer(crop.width, crop.height);
    for (int y = 0; y < crop.height; ++y)
        std::memcpy(buffer.pixels.data() + size_t(y) * size_t(buffer.stride), crop.PictureRow(y), size_t(crop.width));

    float norm = 0.0f;
    std::vector<float> descriptor;
    // Only a missing model becomes a status; any other exception passes to the caller.
    try {
        descriptor = getCNNFaceTemplate(buffer, norm);
    } catch (const recognition_model_missing&) {
        return ZEVA_E_MODEL;
    }
    // Copies at most the record's descriptor length; a shorter network output leaves the rest of
    // result.descriptor as it was.
    const size_t n = descriptor.size() < ZEVA_TEMPLATE_DESCRIPTOR_LENGTH ? descriptor.size()
                                                                          : size_t(ZEVA_TEMPLATE_DESCRIPTOR_LENGTH);
    std::memcpy(result.descriptor, descriptor.data(), n * sizeof(float));
    std::memcpy(result.magic, "zeva", 4);
    result.version = 3;
    result.size = int32_t(sizeof(ZEVA_FaceTemplate2));
    result.norm = norm;

    int status = ZEVA_SUCCESS;
    // Runs after the template is written, so a failed handle still leaves a complete record and
    // its status is returned.
    if (cropHandle)
        status = ZEVA_LoadImageFromBuffer(cropHandle, buffer.pixels.data(), buffer.width, buffer.height,
                                          buffer.stride, ZEVA_LAYOUT_GREY8);
    if (pointsCopy) std::memcpy(*pointsCopy, kept, sizeof kept);
    return status;
}

int GetFaceTemplateInRegion_CNN(TIppiImage& image, TIppiImage& grey, TFacePosition position,
                                ZEVA_FaceTemplate2& result) {
    FittedShape shape{};
    const int fitted = FitFeaturePoints(&grey, position, shape, -1);
    if (fitted != ZEVA_SUCCESS) return fitted;
    ZEVA_Features points;
    TruncatePoints(shape, points);
    return GetFaceTemplateUsingFeatures_CNN(image, grey, points, result, ZEVA_FEATURE_POINT_COUNT, nullptr, nullptr);
}

int GetFaceTemplate_CNN(TIppiImage& image, TIppiImage& grey, ZEVA_FaceTemplate2& result) {
    int count = 0, confidence = 0;
    TFacePosition face{};
    // The output buffer holds a single position, so only the first face found is used.
    const int detected = DetectMultipleFaces_CNN(&image, &grey, &count, &face, int(sizeof face), confidence, 0);
    if (detected != ZEVA_SUCCESS) return detected;
    return GetFaceTemplateInRegion_CNN(image, grey, face, result);
}
