// Frames into a tracker: located, analysed and fed, or only analysed.
#include <algorithm>
#include <cstring>

#include "frame/export_guard.h"
#include "frame/overlap.h"
#include "tracker/frame_driver.h"
#include "tracker/tracker.h"
#include "tracker/tracker_table.h"

namespace {

// Shared by ZEVA_FeedFrame and ZEVA_FeedFrameSequenceID. kind decides whether the numbers written
// into IDs are identity IDs or sequence IDs.
int feed_frame(ZEVA_TrackerHandle tracker, int64_t camera, ZEVA_ImageHandle image, int64_t* faceCount, int64_t* IDs,
               int64_t maxSizeInBytes, id_type kind) {
    TrackerHold hold(tracker);
    if (!hold) return ZEVA_E_BAD_ARGUMENT;
    // The byte size must be positive. A zero or negative size is refused here, before any frame
    // work is done.
    if (maxSizeInBytes <= 0 || !faceCount || !IDs) return ZEVA_E_BAD_ARGUMENT;
    // The count is written after each identifier: among them, it and they
    // would overwrite each other.
    if (zeva::Overlap(zeva::Bytes(faceCount), zeva::Bytes(IDs, maxSizeInBytes))) return ZEVA_E_BAD_ARGUMENT;
    // FeedFrame writes the IDs and then the count.
    return FeedFrame(*hold.get(), camera, image, faceCount, IDs, maxSizeInBytes, kind);
}

}  // namespace

extern "C" ZEVA_API int ZEVA_FeedFrame(ZEVA_TrackerHandle tracker, int64_t camera, ZEVA_ImageHandle image,
                                       int64_t* faceCount, int64_t* IDs, int64_t maxSizeInBytes) {
    return zeva::exported_call(
        [&] { return feed_frame(tracker, camera, image, faceCount, IDs, maxSizeInBytes, ID_IDENTITY); });
}

extern "C" ZEVA_API int ZEVA_FeedFrameSequenceID(ZEVA_TrackerHandle tracker, int64_t camera, ZEVA_ImageHandle image,
                                                 int64_t* faceCount, int64_t* IDs, int64_t maxSizeInBytes) {
    return zeva::exported_call(
        [&] { return feed_frame(tracker, camera, image, faceCount, IDs, maxSizeInBytes, ID_SEQUENCE); });
}

// Analyses a frame and returns its face records without feeding them to the tracker's memory.
extern "C" ZEVA_API int ZEVA_GetFaceList(ZEVA_TrackerHandle tracker, int64_t camera, ZEVA_ImageHandle image,
                                         int64_t* faceCount, TFaceInfo* faces, int64_t maxSizeInBytes) {
    return zeva::exported_call([&] {
        TrackerHold hold(tracker);
        if (!hold) return ZEVA_E_BAD_ARGUMENT;
        // Only a zero size is refused. A negative size passes this check and yields room for no
        // records.
        if (!faces || !faceCount || maxSizeInBytes == 0) return ZEVA_E_BAD_ARGUMENT;
        // The count is written after the records: among them, it would
        // spoil one.
        if (zeva::Overlap(zeva::Bytes(faceCount), zeva::Bytes(faces, maxSizeInBytes))) return ZEVA_E_BAD_ARGUMENT;
        std::vector<TFaceInfo> analysed;
        const int status = AnalyzeNextFrame(*hold.get(), camera, image, analysed);
        if (status != ZEVA_SUCCESS) return status;
        // Room is counted in whole records. For example, a size of 2.5 × sizeof(TFaceInfo) fits 2
        // records, and a negative size fits 0.
        const int64_t room = maxSizeInBytes > 0 ? maxSizeInBytes / int64_t(sizeof(TFaceInfo)) : 0;
        // Extra records are dropped silently. *faceCount reports how many were copied, not how
        // many were found, and the call still succeeds.
        const int64_t count = std::min<int64_t>(room, int64_t(analysed.size()));
        if (count > 0) std::memcpy(static_cast<void*>(faces), analysed.data(), size_t(count) * sizeof(TFaceInfo));
        *faceCount = count;
        return ZEVA_SUCCESS;
    });
}
