// Reset, copy and memory installation of a tracker.
#include "tracker/tracker.h"

#include <optional>

#include "pool/parallel_for.h"
#include "zeva.h"

// Empties every container and counter but leaves params, contextID and the locks as they are. The
// caller holds the four tracker locks as writer.
void TTracker::emptyState() {
    memory.clear();
    names.clear();
    lockedIDs.clear();
    cameras.clear();
    // After a reset exactly one camera exists: index 0, with an empty history.
    cameras.emplace(0, std::make_unique<CameraData>());
    idReassignment.clear();
    // With every counter at 0, the next face ID is 0 and the next identity and sequence IDs are 1.
    idCounter = frameCounter = faceCounter = trackCounter = 0;
    similarityCacheRemap.clear();
    pendingMerges.clear();
    attributeInfo.clear();
    trackAttributeInfo.clear();
}

int TTracker::clearTracker() {
    // Feeds, face location and queries wait; no feed is half done while the
    // state is emptied.
    auto_rwlocker feed(mtxFeed, auto_rwlocker::writer);
    auto_rwlocker cams(mtxCameras, auto_rwlocker::writer);
    auto_rwlocker mem(mtxMemory, auto_rwlocker::writer);
    auto_rwlocker counters(mtxCounters, auto_rwlocker::writer);
    // Params are cleared before the defaults go in, so parameters outside the defaults that were
    // set earlier do not survive the reset.
    params.clear();
    emptyState();
    // Position is only written on failure, so -1 after the call means that every default was
    // applied.
    int position = -1;
    const int status = setTrackerMultipleParameters(DefaultTrackerParameterText(GET_NUM_THREADS()), &position);
    return status == ZEVA_SUCCESS && position == -1 ? ZEVA_SUCCESS : ZEVA_E_GENERAL;
}

namespace {

// The locks a copy holds on its source: a feed of it cannot start, its
// readers may go on.
struct SourceLocks {
    // Members are constructed in declaration order, so the locks are taken in the tracker's lock
    // order.
    auto_rwlocker feed, cameras, memory, counters;
    explicit SourceLocks(TTracker& t)
        : feed(t.mtxFeed, auto_rwlocker::writer),
          cameras(t.mtxCameras, auto_rwlocker::reader),
          memory(t.mtxMemory, auto_rwlocker::reader),
          counters(t.mtxCounters, auto_rwlocker::reader) {}
};

// The locks a copy holds on its destination: everything waits.
struct DestinationLocks {
    auto_rwlocker feed, cameras, memory, counters;
    explicit DestinationLocks(TTracker& t)
        : feed(t.mtxFeed, auto_rwlocker::writer),
          cameras(t.mtxCameras, auto_rwlocker::writer),
          memory(t.mtxMemory, auto_rwlocker::writer),
          counters(t.mtxCounters, auto_rwlocker::writer) {}
};

// Takes both trackers' locks, the first tracker's all before the second's.
struct CopyLocks {
    std::optional<SourceLocks> source;
    std::optional<DestinationLocks> destination;
    CopyLocks(TTracker& s, TTracker& d, bool sourceFirst) {
        if (sourceFirst) {
            source.emplace(s);
            destination.emplace(d);
        } else {
            destination.emplace(d);
            source.emplace(s);
        }
    }
};

}  // namespace

void TTracker::copyTrackerFrom(TTracker& source, bool sourceFirst) {
    // With the same tracker on both sides, its locks would be taken once as source and once as
    // destination.
    if (&source == this) return;
    CopyLocks locks(source, *this, sourceFirst);

    // Everything is copied aside first, so an allocation failure leaves the
    // destination as it was.
    CameraMap newCameras;
    for (const auto& entry : source.cameras) {
        auto camera = std::make_unique<CameraData>();
        // A null camera entry in the source becomes a fresh, empty camera in the copy.
        if (entry.second) *camera = *entry.second;
        // The source map iterates in key order, so each new entry belongs at the end and the hint
        // avoids a search.
        newCameras.emplace_hint(newCameras.end(), entry.first, std::move(camera));
    }
    FaceRecords newMemory = source.memory;
    auto newNames = source.names;
    auto newLocked = source.lockedIDs;
    auto newReassignment = source.idReassignment;
    auto newMerges = source.pendingMerges;
    auto newAttributes = source.attributeInfo;
    auto newTrackAttributes = source.trackAttributeInfo;
    auto newRemap = source.similarityCacheRemap;
    params = source.params;

    // The swaps exchange contents without copying. Afterwards the new* locals hold the old state,
    // which is freed at scope end while the locks are still held.
    memory.swap(newMemory);
    names.swap(newNames);
    lockedIDs.swap(newLocked);
    cameras.swap(newCameras);
    idReassignment.swap(newReassignment);
    pendingMerges.swap(newMerges);
    // Counters are copied, so IDs issued by the copy continue from the source's numbering.
    idCounter = source.idCounter;
    frameCounter = source.frameCounter;
    faceCounter = source.faceCounter;
    trackCounter = source.trackCounter;
    similarityCacheRemap.swap(newRemap);
    attributeInfo.swap(newAttributes);
    trackAttributeInfo.swap(newTrackAttributes);
}

void TTracker::copyTrackerParametersFrom(TTracker& source, bool sourceFirst) {
    if (&source == this) return;
    CopyLocks locks(source, *this, sourceFirst);
    // Only params are copied; cameras, memory and counters stay as they were.
    params = source.params;
}

void TTracker::installMemory(TrackerMemory&& loaded, int64_t frameCount, int64_t faceCount, int64_t idCount,
                             int64_t trackCount) {
    // mtxCameras is not taken, so camera histories, lockedIDs, similarityCacheRemap and
    // trackAttributeInfo keep their contents.
    auto_rwlocker feed(mtxFeed, auto_rwlocker::writer);
    auto_rwlocker mem(mtxMemory, auto_rwlocker::writer);
    auto_rwlocker counters(mtxCounters, auto_rwlocker::writer);
    // Because of the swaps, `loaded` ends up holding the tracker's previous memory and maps.
    memory.swap(loaded.memory);
    names.swap(loaded.names);
    idReassignment.swap(loaded.idReassignment);
    pendingMerges.swap(loaded.pendingMerges);
    attributeInfo.swap(loaded.attributeInfo);
    frameCounter = frameCount;
    faceCounter = faceCount;
    idCounter = idCount;
    trackCounter = trackCount;
}
