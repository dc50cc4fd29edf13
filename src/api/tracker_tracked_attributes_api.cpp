// The attribute text of a face of a camera's current frame.
#include "frame/export_guard.h"
#include "tracker/current_face.h"
#include "tracker/tracked_attributes.h"

namespace {

// Kind is passed both to WithCurrentFace and to attributes_wrapper, so one body serves both
// exports: ID_IDENTITY for the ID entry and ID_SEQUENCE for the sequence-ID entry.
template <id_type Kind>
int tracked_attribute(ZEVA_TrackerHandle handle, int64_t camera, int64_t id, const char* names, char* values,
                      int64_t size) {
    // The arguments are checked before any tracker lookup, so a null pointer or a size of zero or
    // less fails even when the face exists.
    if (!names || !values || size <= 0) return ZEVA_E_BAD_ARGUMENT;
    // The lambda's return code becomes this function's result; the wrapper binds id to the
    // camera's data for GetFacialAttribute.
    return WithCurrentFace(handle, camera, id, Kind, [&](TTracker& t, CameraData& cam, const FaceStruct& face) {
        const attributes_wrapper<Kind> wrapper{id, cam};
        return GetFacialAttribute(face, t, wrapper, names, values, size);
    });
}

}  // namespace

extern "C" ZEVA_API int ZEVA_GetTrackerFacialAttribute(ZEVA_TrackerHandle tracker, int64_t camera, int64_t ID,
                                                       const char* attributeNames, char* attributeValues,
                                                       int64_t bufferSize) {
    // Both exports run their body through exported_call and return the code it gives back.
    return zeva::exported_call(
        [&] { return tracked_attribute<ID_IDENTITY>(tracker, camera, ID, attributeNames, attributeValues, bufferSize); });
}

extern "C" ZEVA_API int ZEVA_GetTrackerFacialAttributeBySequenceID(ZEVA_TrackerHandle tracker, int64_t camera,
                                                                   int64_t sequenceID, const char* attributeNames,
                                                                   char* attributeValues, int64_t bufferSize) {
    return zeva::exported_call([&] {
        return tracked_attribute<ID_SEQUENCE>(tracker, camera, sequenceID, attributeNames, attributeValues,
                                              bufferSize);
    });
}
