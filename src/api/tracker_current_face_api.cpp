// Results of one face of a camera's current frame.
#include <cstring>

#include "frame/export_guard.h"
#include "tracker/current_face.h"

namespace {

// Copies the first two feature points of one current face into out[0] and out[1]. The lambda runs
// against the face that WithCurrentFace hands it for this camera, id and kind, and the lambda's
// return becomes the call's status.
int eyes(ZEVA_TrackerHandle h, int64_t camera, int64_t id, id_type kind, TPoint* out) {
    if (!out) return ZEVA_E_BAD_ARGUMENT;
    return WithCurrentFace(h, camera, id, kind, [&](TTracker&, CameraData&, const FaceStruct& face) {
        // With fewer than two feature points there is no eye pair, so the call returns
        // ZEVA_E_VALUE_ABSENT and leaves out untouched. For example, a face with featureCount 1
        // gives VALUE_ABSENT, and one with 2 or more gives points 0 and 1.
        if (face.info.featureCount < 2) return ZEVA_E_VALUE_ABSENT;
        out[0] = face.info.features[0];
        out[1] = face.info.features[1];
        return ZEVA_SUCCESS;
    });
}

int features(ZEVA_TrackerHandle h, int64_t camera, int64_t id, id_type kind, ZEVA_Features* out) {
    if (!out) return ZEVA_E_BAD_ARGUMENT;
    return WithCurrentFace(h, camera, id, kind, [&](TTracker& t, CameraData&, const FaceStruct& face) {
        // Only a complete set of ZEVA_FEATURE_POINT_COUNT points is copied. A partial set gives
        // ZEVA_E_VALUE_ABSENT, so the caller never gets a mix of real and stale points.
        if (face.info.featureCount != ZEVA_FEATURE_POINT_COUNT) return ZEVA_E_VALUE_ABSENT;
        // The SmoothFacialFeatures parameter is read on every call. Changing it takes effect on
        // the next query and picks the smoothed points over the raw ones.
        const bool smoothed = t.params.get<bool>("SmoothFacialFeatures");
        // ZEVA_Features is an array type, so *out is the destination array itself. One memcpy of
        // sizeof(ZEVA_Features) fills every point.
        std::memcpy(*out, smoothed ? face.smoothedFeatures : face.info.features, sizeof(ZEVA_Features));
        return ZEVA_SUCCESS;
    });
}

// Once a face is found, the position is copied without any validity check, so this call always
// succeeds.
int position(ZEVA_TrackerHandle h, int64_t camera, int64_t id, id_type kind, TFacePosition* out) {
    if (!out) return ZEVA_E_BAD_ARGUMENT;
    return WithCurrentFace(h, camera, id, kind, [&](TTracker&, CameraData&, const FaceStruct& face) {
        *out = face.info.facePosition;
        return ZEVA_SUCCESS;
    });
}

}  // namespace

// Each exported getter comes in two forms. The forms differ only in whether the number is read as
// an identity ID (ID_IDENTITY) or as a sequence ID (ID_SEQUENCE) of the current frame.
extern "C" ZEVA_API int ZEVA_GetTrackerEyes(ZEVA_TrackerHandle tracker, int64_t camera, int64_t ID, TPoint* eyes2) {
    return zeva::exported_call([&] { return eyes(tracker, camera, ID, ID_IDENTITY, eyes2); });
}

extern "C" ZEVA_API int ZEVA_GetTrackerEyesBySequenceID(ZEVA_TrackerHandle tracker, int64_t camera,
                                                        int64_t sequenceID, TPoint* eyes2) {
    return zeva::exported_call([&] { return eyes(tracker, camera, sequenceID, ID_SEQUENCE, eyes2); });
}

extern "C" ZEVA_API int ZEVA_GetTrackerFacialFeatures(ZEVA_TrackerHandle tracker, int64_t camera, int64_t ID,
                                                      ZEVA_Features* out) {
    return zeva::exported_call([&] { return features(tracker, camera, ID, ID_IDENTITY, out); });
}

extern "C" ZEVA_API int ZEVA_GetTrackerFacialFeaturesBySequenceID(ZEVA_TrackerHandle tracker, int64_t camera,
                                                                  int64_t sequenceID, ZEVA_Features* out) {
    return zeva::exported_call([&] { return features(tracker, camera, sequenceID, ID_SEQUENCE, out); });
}

// Templates are offered only by sequence ID.
extern "C" ZEVA_API int ZEVA_GetTrackerFaceTemplateBySequenceID(ZEVA_TrackerHandle tracker, int64_t camera,
                                                                int64_t sequenceID, ZEVA_FaceTemplate2* out) {
    return zeva::exported_call([&] {
        if (!out) return ZEVA_E_BAD_ARGUMENT;
        return WithCurrentFace(tracker, camera, sequenceID, ID_SEQUENCE,
                               [&](TTracker&, CameraData&, const FaceStruct& face) {
                                   // The template counts only when templateValid is exactly 1. Any
                                   // other value gives ZEVA_E_VALUE_ABSENT, and *out is not
                                   // written.
                                   if (face.info.templateValid != 1) return ZEVA_E_VALUE_ABSENT;
                                   *out = face.info.faceTemplate;
                                   return ZEVA_SUCCESS;
                               });
    });
}

extern "C" ZEVA_API int ZEVA_GetTrackerFacePosition(ZEVA_TrackerHandle tracker, int64_t camera, int64_t ID,
                                                    TFacePosition* out) {
    return zeva::exported_call([&] { return position(tracker, camera, ID, ID_IDENTITY, out); });
}

extern "C" ZEVA_API int ZEVA_GetTrackerFacePositionBySequenceID(ZEVA_TrackerHandle tracker, int64_t camera,
                                                                int64_t sequenceID, TFacePosition* out) {
    return zeva::exported_call([&] { return position(tracker, camera, sequenceID, ID_SEQUENCE, out); });
}
