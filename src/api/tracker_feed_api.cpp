// Feeding a frame of face records that the host analysed itself.
#include "frame/export_guard.h"
#include "frame/overlap.h"
#include "tracker/face_record_check.h"
#include "tracker/tracker.h"
#include "tracker/tracker_table.h"

extern "C" ZEVA_API int ZEVA_FeedFaceList(ZEVA_TrackerHandle tracker, int64_t camera, int64_t faceCount,
                                          const TFaceInfo* faces, int64_t* outFaceCount, int64_t* IDs,
                                          int64_t maxSizeInBytes) {
    return zeva::exported_call([&] {
        if (maxSizeInBytes <= 0 || !IDs || !faces || !outFaceCount) return ZEVA_E_BAD_ARGUMENT;
        // The count is written after each identifier: among them, it and
        // they would overwrite each other.
        if (zeva::Overlap(zeva::Bytes(outFaceCount), zeva::Bytes(IDs, maxSizeInBytes))) return ZEVA_E_BAD_ARGUMENT;
        // A record whose values cannot be computed with refuses the whole
        // list before anything is fed.
        for (int64_t i = 0; i < faceCount; ++i)
            if (!FaceRecordValuesUsable(faces[i])) return ZEVA_E_BAD_ARGUMENT;
        TrackerHold hold(tracker);
        if (!hold) return ZEVA_E_BAD_ARGUMENT;
        hold->feedFaceList(camera, faceCount, faces, outFaceCount, IDs, maxSizeInBytes, ID_IDENTITY);
        return ZEVA_SUCCESS;
    });
}
