// Exported face detection: faces of an image handle, face boxes and crops,
// the detection parameters and the confidence of the last single-face
// detection.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "detection/detection_setters.h"
#include "detection/face_box.h"
#include "detection/face_detector.h"
#include "detection/layers_holder.h"
#include "frame/export_guard.h"
#include "frame/image_table.h"
#include "frame/overlap.h"
#include "frame/parameters.h"
#include "frame/saturate.h"
#include "zeva.h"

namespace {

// The confidence of the last ZEVA_DetectFace_C; guarded by
// corvaneMutex_detectedfaceconfidence.
int DetectedFaceConfidence = 0;

// Room ZEVA_GetFacePosition_C gives the detector.
constexpr int kFacePositionRoom = 512;

// Asks the detector for room for exactly one TFacePosition and discards the face count. The
// confidence is published under its mutex after every call, whatever the status, starting from -1
// when the detector does not change it.
int DetectFaceInHandle(ZEVA_ImageHandle image, TFacePosition* facePosition, int context) {
    ippiImgStruct* slot = zeva::FindImage(image);
    if (!slot || !facePosition) return ZEVA_E_BAD_ARGUMENT;
    TIppiImage* grey = zeva::GreyCopy(slot);
    std::memset(facePosition, 0, sizeof *facePosition);
    int confidence = -1, n = 0;
    const int status =
        DetectMultipleFaces_CNN(slot->image, grey, &n, facePosition, int(sizeof *facePosition), confidence, context);
    corvaneMutex::scoped_lock lock(corvaneMutex_detectedfaceconfidence);
    DetectedFaceConfidence = confidence;
    return status;
}

// The confidence is discarded here, so multi-face detection leaves the one read by
// ZEVA_GetDetectedFaceConfidence untouched.
int DetectFacesInHandle(ZEVA_ImageHandle image, int* detectedCount, TFacePosition* facePositions,
                        int maxSizeInBytes, int context) {
    ippiImgStruct* slot = zeva::FindImage(image);
    if (!slot || !facePositions || !detectedCount) return ZEVA_E_BAD_ARGUMENT;
    // A buffer too small for even one face is reported as ZEVA_E_SHORT_BUFFER before any detection
    // runs.
    if (maxSizeInBytes < int(sizeof(TFacePosition))) return ZEVA_E_SHORT_BUFFER;
    // The count is written before the faces: inside their room, the faces
    // would overwrite it.
    if (zeva::Overlap(zeva::Bytes(detectedCount), zeva::Bytes(facePositions, maxSizeInBytes)))
        return ZEVA_E_BAD_ARGUMENT;
    TIppiImage* grey = zeva::GreyCopy(slot);
    int confidence = -1;
    return DetectMultipleFaces_CNN(slot->image, grey, detectedCount, facePositions, maxSizeInBytes, confidence,
                                   context);
}

// Detects up to 512 faces and keeps the widest one, with ties keeping the earlier face. It can
// re-centre that face on the midpoint between the eyes, then lets FaceBoxAround turn centre,
// width, zoom and shifts into a box inside the image.
int FacePosition(ZEVA_ImageHandle image, int width, int height, bool refineByEyes, double zoom, double shiftX,
                 double shiftY, int* x1, int* y1, int* x2, int* y2, int context) {
    ippiImgStruct* slot = zeva::FindImage(image);
    if (!slot || !x1 || !y1 || !x2 || !y2) return ZEVA_E_BAD_ARGUMENT;
    // The corners are written one after the other.
    if (zeva::ObjectsOverlap(x1, y1, x2, y2)) return ZEVA_E_BAD_ARGUMENT;
    // Writing !(zoom > 0) rather than zoom <= 0 also rejects a NaN zoom.
    if (width <= 0 || height <= 0 || !(zoom > 0) || !std::isfinite(shiftX) || !std::isfinite(shiftY))
        return ZEVA_E_BAD_ARGUMENT;
    std::vector<TFacePosition> faces(kFacePositionRoom);
    int count = 0;
    // This goes through the exported _C entry, so detection runs inside a nested exported_call.
    int status = ZEVA_DetectMultipleFaces_C(image, &count, faces.data(),
                                            int(faces.size() * sizeof(TFacePosition)), context);
    if (status != ZEVA_SUCCESS) return status;
    TFacePosition face = faces[0];
    for (int i = 1; i < count; ++i)
        if (faces[size_t(i)].width > face.width) face = faces[size_t(i)];

    if (refineByEyes) {
        ZEVA_Features points;
        std::memset(points, 0, sizeof points);
        ZEVA_DetectFacialFeaturesInRegion_C(image, &face, &points);
        // The sums are taken in int64_t so that two large coordinates cannot overflow int. For
        // example, eyes at (100,120) and (160,120) give a centre of (130,120), an eye distance of
        // 60 and a width of 144.
        face.centerX = int((int64_t(points[0].x) + points[1].x) / 2);
        face.centerY = int((int64_t(points[0].y) + points[1].y) / 2);
        const float dx = float(points[0].x) - float(points[1].x), dy = float(points[0].y) - float(points[1].y);
        face.width = zeva::saturate_int(double(std::sqrt(dx * dx + dy * dy)) * 2.4);
    }

    int W = 0, H = 0;
    // The image size bounds the box FaceBoxAround computes.
    ZEVA_GetImageWidth(image, &W);
    ZEVA_GetImageHeight(image, &H);
    FaceBox box;
    status = FaceBoxAround(W, H, face.centerX, face.centerY, face.width, width, height, zoom, shiftX, shiftY, box);
    if (status != ZEVA_SUCCESS) return status;
    *x1 = box.x1;
    *y1 = box.y1;
    *x2 = box.x2;
    *y2 = box.y2;
    return ZEVA_SUCCESS;
}

// A temporary image handle, freed when it goes out of scope.
struct TemporaryImage {
    ZEVA_ImageHandle handle = 0;
    bool made = false;
    int create() {
        const int status = ZEVA_CreateEmptyImage(&handle);
        made = status == ZEVA_SUCCESS;
        return status;
    }
    ZEVA_ImageHandle release() {
        made = false;
        return handle;
    }
    ~TemporaryImage() {
        if (made) ZEVA_FreeImage(handle);
    }
};

// Crops the face box into destination, scales it into a temporary image, then cuts a centred width
// by height piece back into destination. For example, a 100x100 box with width 50 and height 60
// gives a factor of max(60.4/100, 50.4/100) = 0.604.
int FaceCrop(ZEVA_ImageHandle image, int width, int height, bool refineByEyes, double zoom, double shiftX,
             double shiftY, ZEVA_ImageHandle destination, int context) {
    const ZEVA_ImageHandle handles[2] = {image, destination};
    ippiImgStruct* slots[2];
    if (!zeva::FindImages(handles, slots, 2)) return ZEVA_E_BAD_ARGUMENT;
    // destination's pixels are about to be replaced, so its grey copy is dropped.
    zeva::DropGreyCopy(slots[1]);
    int x1, y1, x2, y2;
    int status = FacePosition(image, width, height, refineByEyes, zoom, shiftX, shiftY, &x1, &y1, &x2, &y2, context);
    if (status != ZEVA_SUCCESS) return status;
    // Every image step's status is checked: a failed copy would otherwise
    // leave the destination's old picture to be scaled and reported.
    if ((status = ZEVA_CopyRect(image, x1, y1, x2, y2, destination)) != ZEVA_SUCCESS) return status;
    TemporaryImage temp;
    if ((status = temp.create()) != ZEVA_SUCCESS) return status;
    // The larger ratio makes both sides at least as big as the target. The +0.4 keeps rounding in
    // the resize from coming out one pixel short.
    const double factor =
        std::max((height + 0.4) / (double(y2) - y1 + 1), (width + 0.4) / (double(x2) - x1 + 1));
    if ((status = ZEVA_ResizeImage(destination, temp.handle, factor)) != ZEVA_SUCCESS) return status;
    int tw = 0, th = 0;
    ZEVA_GetImageWidth(temp.handle, &tw);
    ZEVA_GetImageHeight(temp.handle, &th);
    // The rectangle is inclusive. With tw 60, width 50 runs from x 5 to 54 (50 pixels), and width
    // 51 runs from 5 to 55 (51 pixels).
    return ZEVA_CopyRect(temp.handle, tw / 2 - width / 2, th / 2 - height / 2, tw / 2 + (width - 1) / 2,
                         th / 2 + (height - 1) / 2, destination);
}

// Detects with context 0, and LocateFaceGeometry derives the box and eyes from the detected face.
// No output is written until every step has succeeded, so a failure leaves the caller's values
// untouched.
int LocateFace(ZEVA_ImageHandle image, int* x1, int* y1, int* x2, int* y2, int* eye1X, int* eye1Y, int* eye2X,
               int* eye2Y, int makeImage, int imageWidth, ZEVA_ImageHandle* newImage) {
    if (!x1 || !y1 || !x2 || !y2 || !eye1X || !eye1Y || !eye2X || !eye2Y) return ZEVA_E_BAD_ARGUMENT;
    if (makeImage == 1 && (!newImage || imageWidth <= 0)) return ZEVA_E_BAD_ARGUMENT;
    // The outputs are written one after the other; the handle, written
    // first, would be lost with its image under a later one.
    if (zeva::ObjectsOverlap(x1, y1, x2, y2, eye1X, eye1Y, eye2X, eye2Y, makeImage == 1 ? newImage : nullptr))
        return ZEVA_E_BAD_ARGUMENT;
    TFacePosition face;
    int status = ZEVA_DetectFace_C(image, &face, 0);
    if (status != ZEVA_SUCCESS) return status;
    FaceBox box;
    TPoint eye1, eye2;
    if ((status = LocateFaceGeometry(face, box, eye1, eye2)) != ZEVA_SUCCESS) return status;
    if (makeImage == 1) {
        // A zero-width box would make the divisor in the factor below zero.
        if (box.x2 == box.x1) return ZEVA_E_BAD_ARGUMENT;
        TemporaryImage made, temp;
        if ((status = made.create()) != ZEVA_SUCCESS || (status = temp.create()) != ZEVA_SUCCESS) return status;
        if ((status = ZEVA_CopyRect(image, box.x1, box.y1, box.x2, box.y2, temp.handle)) != ZEVA_SUCCESS)
            return status;
        // The factor scales the box width to imageWidth. A box 200 wide with imageWidth 100 gives
        // 0.5.
        const double factor = double(imageWidth) / (double(box.x2) - box.x1);
        if ((status = ZEVA_ResizeImage(temp.handle, made.handle, factor)) != ZEVA_SUCCESS) return status;
        *newImage = made.release();
    }
    *x1 = box.x1;
    *y1 = box.y1;
    *x2 = box.x2;
    *y2 = box.y2;
    *eye1X = eye1.x;
    *eye1Y = eye1.y;
    *eye2X = eye2.x;
    *eye2Y = eye2.y;
    return ZEVA_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------- internal setters

int SetFaceDetectionParameters(bool HandleArbitraryRotations, bool DetermineFaceRotationAngle,
                               int InternalResizeWidth, int context) {
    // The width check applies to both paths. Context 0 writes the global parameters, and any other
    // value writes that context's own fields.
    if (InternalResizeWidth < 20) return ZEVA_E_BAD_ARGUMENT;
    if (context == 0) {
        set_paramHandleArbitraryRotations(HandleArbitraryRotations);
        set_paramDetermineFaceRotationAngle(DetermineFaceRotationAngle);
        set_paramInternalResizeWidth(InternalResizeWidth);
        return ZEVA_SUCCESS;
    }
    const bool found = WithContext(context, [&](TParamsEntry& e) {
        e.HandleArbitraryRotations = HandleArbitraryRotations;
        e.DetermineFaceRotationAngle = DetermineFaceRotationAngle;
        e.InternalResizeWidth = InternalResizeWidth;
    });
    return found ? ZEVA_SUCCESS : ZEVA_E_BAD_ARGUMENT;
}

int SetFaceDetectionThreshold(int Threshold1, int Threshold2, int context) {
    if (Threshold1 <= 0 || Threshold2 <= 0) return ZEVA_E_BAD_ARGUMENT;
    if (context == 0) {
        set_paramThreshold1(Threshold1);
        set_paramThreshold2(Threshold2);
        return ZEVA_SUCCESS;
    }
    const bool found = WithContext(context, [&](TParamsEntry& e) {
        e.Threshold1 = Threshold1;
        e.Threshold2 = Threshold2;
    });
    return found ? ZEVA_SUCCESS : ZEVA_E_BAD_ARGUMENT;
}

// Threshold values 1 and 2 map to level 1, and 5 maps to 4, so the result is always at least 1.
int ThresholdLevelOf(int FaceDetectionThreshold) { return FaceDetectionThreshold < 3 ? 1 : FaceDetectionThreshold - 1; }

// ---------------------------------------------------------------- the interface

extern "C" ZEVA_API int ZEVA_DetectFace(ZEVA_ImageHandle image, TFacePosition* facePosition) {
    return zeva::exported_call([&] { return DetectFaceInHandle(image, facePosition, 0); });
}

extern "C" ZEVA_API int ZEVA_DetectFace_C(ZEVA_ImageHandle image, TFacePosition* facePosition, int context) {
    return zeva::exported_call([&] { return DetectFaceInHandle(image, facePosition, context); });
}

extern "C" ZEVA_API int ZEVA_DetectMultipleFaces(ZEVA_ImageHandle image, int* detectedCount,
                                                 TFacePosition* facePositions, int maxSizeInBytes) {
    return zeva::exported_call(
        [&] { return DetectFacesInHandle(image, detectedCount, facePositions, maxSizeInBytes, 0); });
}

extern "C" ZEVA_API int ZEVA_DetectMultipleFaces_C(ZEVA_ImageHandle image, int* detectedCount,
                                                   TFacePosition* facePositions, int maxSizeInBytes, int context) {
    return zeva::exported_call(
        [&] { return DetectFacesInHandle(image, detectedCount, facePositions, maxSizeInBytes, context); });
}

extern "C" ZEVA_API int ZEVA_GetFacePosition(ZEVA_ImageHandle image, int width, int height, bool refineByEyes,
                                             double zoom, double shiftX, double shiftY, int* x1, int* y1, int* x2,
                                             int* y2) {
    return zeva::exported_call(
        [&] { return FacePosition(image, width, height, refineByEyes, zoom, shiftX, shiftY, x1, y1, x2, y2, 0); });
}

extern "C" ZEVA_API int ZEVA_GetFacePosition_C(ZEVA_ImageHandle image, int width, int height, bool refineByEyes,
                                               double zoom, double shiftX, double shiftY, int* x1, int* y1, int* x2,
                                               int* y2, int context) {
    return zeva::exported_call([&] {
        return FacePosition(image, width, height, refineByEyes, zoom, shiftX, shiftY, x1, y1, x2, y2, context);
    });
}

extern "C" ZEVA_API int ZEVA_FaceCrop(ZEVA_ImageHandle image, int width, int height, bool refineByEyes, double zoom,
                                      double shiftX, double shiftY, ZEVA_ImageHandle destination) {
    return zeva::exported_call(
        [&] { return FaceCrop(image, width, height, refineByEyes, zoom, shiftX, shiftY, destination, 0); });
}

extern "C" ZEVA_API int ZEVA_FaceCrop_C(ZEVA_ImageHandle image, int width, int height, bool refineByEyes,
                                        double zoom, double shiftX, double shiftY, ZEVA_ImageHandle destination,
                                        int context) {
    return zeva::exported_call(
        [&] { return FaceCrop(image, width, height, refineByEyes, zoom, shiftX, shiftY, destination, context); });
}

extern "C" ZEVA_API int ZEVA_LocateFace(ZEVA_ImageHandle image, int* x1, int* y1, int* x2, int* y2, int* eye1X,
                                        int* eye1Y, int* eye2X, int* eye2Y, int makeImage, int imageWidth,
                                        int /*reserved*/, ZEVA_ImageHandle* newImage) {
    return zeva::exported_call([&] {
        return LocateFace(image, x1, y1, x2, y2, eye1X, eye1Y, eye2X, eye2Y, makeImage, imageWidth, newImage);
    });
}

extern "C" ZEVA_API int ZEVA_SetFaceDetectionParameters(bool HandleArbitraryRotations,
                                                        bool DetermineFaceRotationAngle, int InternalResizeWidth) {
    return zeva::exported_call([&] {
        return SetFaceDetectionParameters(HandleArbitraryRotations, DetermineFaceRotationAngle, InternalResizeWidth,
                                          0);
    });
}

extern "C" ZEVA_API int ZEVA_SetFaceDetectionParameters_uchar(unsigned char HandleArbitraryRotations,
                                                              unsigned char DetermineFaceRotationAngle,
                                                              int InternalResizeWidth) {
    return zeva::exported_call([&] {
        // Any nonzero byte counts as true.
        return SetFaceDetectionParameters(HandleArbitraryRotations != 0, DetermineFaceRotationAngle != 0,
                                          InternalResizeWidth, 0);
    });
}

extern "C" ZEVA_API int ZEVA_SetFaceDetectionParameters_C(bool HandleArbitraryRotations,
                                                          bool DetermineFaceRotationAngle, int InternalResizeWidth,
                                                          int context) {
    return zeva::exported_call([&] {
        return SetFaceDetectionParameters(HandleArbitraryRotations, DetermineFaceRotationAngle, InternalResizeWidth,
                                          context);
    });
}

// The raw value becomes the second threshold, so 5 gives the pair (4, 5).
extern "C" ZEVA_API int ZEVA_SetFaceDetectionThreshold(int FaceDetectionThreshold) {
    return zeva::exported_call([&] {
        if (FaceDetectionThreshold <= 0) return ZEVA_E_BAD_ARGUMENT;
        return SetFaceDetectionThreshold(ThresholdLevelOf(FaceDetectionThreshold), FaceDetectionThreshold, 0);
    });
}

extern "C" ZEVA_API int ZEVA_SetFaceDetectionThreshold_C(int FaceDetectionThreshold, int context) {
    return zeva::exported_call([&] {
        // A value of zero or less is rejected inside SetFaceDetectionThreshold, because it is
        // passed through as Threshold2.
        return SetFaceDetectionThreshold(ThresholdLevelOf(FaceDetectionThreshold), FaceDetectionThreshold, context);
    });
}

// One confidence is shared by every context and thread, and the most recent single-face detection
// wins.
extern "C" ZEVA_API int ZEVA_GetDetectedFaceConfidence(int* confidence) {
    return zeva::exported_call([&] {
        if (!confidence) return ZEVA_E_BAD_ARGUMENT;
        corvaneMutex::scoped_lock lock(corvaneMutex_detectedfaceconfidence);
        *confidence = DetectedFaceConfidence;
        return ZEVA_SUCCESS;
    });
}
