// A tracker: per-camera frame histories, a memory of face templates with the
// identities learnt in it, and its parameters.
//
// Lock order, outermost first; every operation takes locks only in this
// order and may skip any:
//   1. mtxTrackerList (the table)        5. CameraData::mtxFeed
//   2. mtxApi                            6. CameraData::mtxHistory
//   3. mtxFeed                           7. mtxMemory
//   4. mtxCameras                        8. leaves: mtxCounters, the
//                                           parameter set's lock, the
//                                           context table's mutex
// The reset holds mtxCounters while it applies the defaults (which take the
// parameter set's lock and the context table's mutex, never together).
// An operation on two trackers takes all locks of the tracker with the lower
// handle first.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frame/locks.h"
#include "tracker/camera_data.h"
#include "tracker/face_struct.h"
#include "tracker/parameter_set.h"

class FeedMatchBatch;

using CameraMap = std::map<int64_t, std::unique_ptr<CameraData>>;

// Everything a memory image holds, and what a reset empties. Ordered
// containers keyed by ID, so saved images and listings are deterministic.
struct TrackerMemory {
    FaceRecords memory;                          // template records
    std::map<int64_t, std::string> names;                    // names of identities
    std::map<int64_t, int64_t> idReassignment;               // merged ID -> ID it went into
    std::map<std::string, std::set<int64_t>> pendingMerges;  // name -> IDs to merge under it
    std::map<int64_t, AttributeInfo> attributeInfo;          // running female mean per identity
};

class TTracker {
public:
    TTracker() = default;
    TTracker(const TTracker&) = delete;
    TTracker& operator=(const TTracker&) = delete;

    // Every call on the tracker holds it as reader; ZEVA_FreeTracker as writer.
    mt_rwmutex mtxApi;
    // Guards the map itself, not the cameras inside.
    mt_rwmutex mtxCameras;
    CameraMap cameras;
    ParameterSet params;

    // Guards memory, the identity maps, lockedIDs and similarityCacheRemap.
    mt_rwmutex mtxMemory;
    FaceRecords memory;
    std::map<int64_t, std::string> names;
    std::set<int64_t> lockedIDs;
    std::map<int64_t, int64_t> idReassignment;
    std::map<std::string, std::set<int64_t>> pendingMerges;
    std::map<int64_t, AttributeInfo> attributeInfo;
    // With recognition off, the female means per track, kept apart from the
    // identities' means (guarded by mtxMemory, never saved).
    std::map<int64_t, AttributeInfo> trackAttributeInfo;

    // A feed holds it as reader; reset, copy, save and load as writer.
    mt_rwmutex mtxFeed;
    // Guards the four counters.
    mt_rwmutex mtxCounters;
    int64_t idCounter = 0;     // a new identity ID is the counter after its increment
    int64_t frameCounter = 0;  // a feed takes it as its frame number, then increments it
    int64_t faceCounter = 0;   // a new face ID is the counter before its increment
    int64_t trackCounter = 0;  // a new sequence ID is the counter after its increment

    int32_t contextID = 0;  // the tracker's own detection context
    std::vector<int32_t> similarityCacheRemap;

    // Back to the just-created state; ZEVA_SUCCESS or ZEVA_E_GENERAL when
    // the defaults cannot be applied.
    int clearTracker();

    // One parameter, with the acting names.
    int setTrackerParameter(const std::string& name, const std::string& value);
    // Name=Value;... (see ZEVA_SetTrackerMultipleParameters).
    int setTrackerMultipleParameters(const std::string& text, int* errorPosition);

    // This tracker becomes a deep copy of source (its locks and context
    // stay). sourceFirst tells whether source's locks come first.
    void copyTrackerFrom(TTracker& source, bool sourceFirst);
    void copyTrackerParametersFrom(TTracker& source, bool sourceFirst);

    // Replaces memory, identity maps and counters with a loaded image's,
    // under mtxFeed, mtxMemory and mtxCounters as writers.
    void installMemory(TrackerMemory&& loaded, int64_t frameCount, int64_t faceCount, int64_t idCount,
                       int64_t trackCount);

    // One frame of analysed faces for a camera (the caller holds the
    // tracker): links them to the camera's previous frame, smooths their
    // points, assigns identities, stores the frame and reports identifiers.
    int64_t feedFaceList(int64_t camera, int64_t faceCount, const TFaceInfo* faces, int64_t* idCount, int64_t* ids,
                         int64_t idsBytes, const id_type& kind);
    void smoothFeatures(ZEVA_Features& out, const std::list<FrameMap>& frames, const ZEVA_Features& current,
                        int64_t trackID, float spatial, float temporal);

    // The identity step of one face of a feed; takes mtxMemory as writer.
    FaceStruct ProcessTemplate(const FaceStruct& face, bool matched, const FaceStruct& previous,
                               const FrameMap& frameSoFar, std::set<int64_t>& similar, int64_t frameNumber);
    // The same with mtxMemory already held as writer; a feed that holds it
    // for all its faces passes the batch of their similarities (probe is the
    // face's place in it), else null.
    FaceStruct processTemplateNoMutex(const FaceStruct& face, bool matched, const FaceStruct& previous,
                                      const FrameMap& frameSoFar, std::set<int64_t>& similar, int64_t frameNumber,
                                      FeedMatchBatch* batch, size_t probe);
    // The helpers below expect mtxMemory held (as writer where they change).
    void evictFor(const std::map<int64_t, uint64_t>& namedCounts, const std::map<int64_t, uint64_t>& otherCounts,
                  uint64_t index, FeedMatchBatch* batch);
    int64_t mergeIdentifiers(const std::set<int64_t>& idSet);
    void eraseFaceEntry(const std::map<int64_t, uint64_t>& namedCounts, const std::map<int64_t, uint64_t>& otherCounts,
                        uint64_t index);
    int64_t getIDReassignment(int64_t id) const;
    void processAttributesNoMutex(FaceStruct& face);
    bool getIDPresence(int64_t id) const;
    int64_t getIDMemoryAmount(int64_t id) const;
    // Drops the reassignment entries of an identity that has gone, those
    // pointing at it included.
    void dropReassignmentsOf(int64_t id);

private:
    void emptyState();
};

// "FacialFeatureJitterSuppression" for a thread count.
int JitterSuppressionForThreads(int threads);
// The 49 defaults as one parameter text, jitter value for `threads`.
std::string DefaultTrackerParameterText(int threads);
// Camera indexes of "DeleteCameras" and "VideoFeedDiscontinuity": numbers
// separated by commas; reading stops at the first text that is no number.
std::vector<int64_t> parseList(const std::string& text);
