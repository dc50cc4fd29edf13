// A feed of analysed faces: association with the camera's previous frame,
// feature smoothing, identities, the frame history and the reported IDs.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "frame/saturate.h"
#include "tracker/face_geometry.h"
#include "tracker/feed_match_batch.h"
#include "tracker/tracker.h"

namespace {

// Host records are checked before use: the point count is held to 0..70
// and the liveness error text is kept terminated.
FaceStruct face_from_record(const TFaceInfo& record) {
    FaceStruct face = MakeEmptyFaceStruct();
    std::memcpy(&face.info, &record, sizeof record);
    // The ID starts at 0 rather than the empty record's -1; only faces whose ID is still -1 when
    // the frame is stored are left out of the reported IDs.
    face.ID = 0;
    face.info.featureCount = std::min<int64_t>(std::max<int64_t>(face.info.featureCount, 0), ZEVA_FEATURE_POINT_COUNT);
    // strnlen stops at the buffer end, so text without a terminator counts as full length and
    // loses its last character to the terminator.
    const size_t errorLength = strnlen(face.info.livenessError, sizeof face.info.livenessError);
    if (errorLength == sizeof face.info.livenessError) face.info.livenessError[errorLength - 1] = '\0';
    return face;
}

// The face frame comes from the feature points when there are any, else from the detector
// position; the association below compares the widths of these frames.
void frame_face(FaceStruct& face) {
    if (face.info.featureCount != 0) GetFaceFrame(face.info.features, face.x1, face.y1, face.x2, face.y2);
    else GetFaceFrameByFacePosition(&face.info.facePosition, face.x1, face.y1, face.x2, face.y2);
}

struct Parameters {
    float trackingDistance, spatial, temporal;
    bool smooth, recognize;
    int prevFrameCount;
};

}  // namespace

// Smooths each point with Gaussian weights over its distance to the current value (scale S) and
// its observation index (scale T), then shifts the whole shape so its centroid follows a centroid
// track smoothed with the tighter scale Sc: each output point is m + G - M.
void TTracker::smoothFeatures(ZEVA_Features& out, const std::list<FrameMap>& frames, const ZEVA_Features& current,
                              int64_t trackID, float spatial, float temporal) {
    // The first two points give the spatial scale; their difference is taken in int64 so opposite
    // int32 extremes do not overflow.
    const int64_t ex = int64_t(current[0].x) - current[1].x, ey = int64_t(current[0].y) - current[1].y;
    // Host points may lie 2^32 apart: the squares are taken in double.
    const float d = float(std::sqrt(double(ex) * double(ex) + double(ey) * double(ey)));
    const float S = d * spatial / 7.1063352f;
    const float T = temporal / 15.811388f;
    // Scales of zero leave every weight undefined: the points stay.
    if (!(S > 0.0f) || !(T > 0.0f) || !std::isfinite(S) || !std::isfinite(T)) {
        std::memcpy(out, current, sizeof(ZEVA_Features));
        return;
    }
    // Observation 0 is the current points, then the track's stored frames from newest to oldest;
    // frames without the track are skipped, so k counts observations, not frames.
    std::vector<const TPoint*> observations{current};
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        auto face = it->find(trackID);
        if (face != it->end() && face->second) observations.push_back(face->second->info.features);
    }
    // Points 2..22 and 43 onward, 21 plus 27 points: the 48 that the centroids below divide by.
    const auto isCentring = [](int p) { return (p >= 2 && p <= 22) || p >= 43; };
    float m[ZEVA_FEATURE_POINT_COUNT][2];
    for (int p = 0; p < ZEVA_FEATURE_POINT_COUNT; ++p)
        for (int axis = 0; axis < 2; ++axis) {
            const float v0 = float(axis ? current[p].y : current[p].x);
            float sw = 0.0f, swv = 0.0f;
            for (size_t k = 0; k < observations.size(); ++k) {
                const float v = float(axis ? observations[k][p].y : observations[k][p].x);
                // The current observation has a = 0 and b = 0, so its weight is exactly 1 and sw
                // never drops below 1.
                const float a = (v - v0) / S, b = float(k) / T;
                const float w = std::exp(-a * a - b * b);
                sw += w;
                swv += w * v;
            }
            m[p][axis] = swv / sw;
        }
    const float Sc = S / 3.1622777f;
    float G[2], M[2];
    for (int axis = 0; axis < 2; ++axis) {
        std::vector<float> centres;
        for (const TPoint* obs : observations) {
            int64_t sum = 0;
            for (int p = 0; p < ZEVA_FEATURE_POINT_COUNT; ++p)
                if (isCentring(p)) sum += axis ? obs[p].y : obs[p].x;
            centres.push_back(float(sum) / 48.0f);
        }
        float sw = 0.0f, swc = 0.0f;
        for (size_t k = 0; k < centres.size(); ++k) {
            // Centroids far from the current one fade faster than single points do, because Sc is
            // smaller than S.
            const float a = (centres[k] - centres[0]) / Sc, b = float(k) / T;
            const float w = std::exp(-a * a - b * b);
            sw += w;
            swc += w * centres[k];
        }
        G[axis] = swc / sw;
        float sum = 0.0f;
        for (int p = 0; p < ZEVA_FEATURE_POINT_COUNT; ++p)
            if (isCentring(p)) sum += m[p][axis];
        M[axis] = sum / 48.0f;
    }
    // NaN becomes 0, and values at or beyond the int32 range clamp to its ends, because converting
    // an out-of-range float to int is undefined.
    const auto toInt = [](float v) {
        if (!(v == v)) return int32_t(0);
        return v >= 2147483520.0f ? INT32_MAX : v <= -2147483648.0f ? INT32_MIN : int32_t(v);
    };
    for (int p = 0; p < ZEVA_FEATURE_POINT_COUNT; ++p) {
        out[p].x = toInt((m[p][0] + G[0]) - M[0]);
        out[p].y = toInt((m[p][1] + G[1]) - M[1]);
    }
}

// Locks are taken in this order: the feed reader, the cameras reader, the camera's feed writer,
// then its history, with the memory writer taken inside the history lock.
int64_t TTracker::feedFaceList(int64_t camera, int64_t faceCount, const TFaceInfo* faces, int64_t* idCount,
                               int64_t* ids, int64_t idsBytes, const id_type& kind) {
    auto_rwlocker feedLock(mtxFeed, auto_rwlocker::reader);
    auto_rwlocker camerasLock(mtxCameras, auto_rwlocker::reader);
    CameraData* cam = nullptr;
    {
        auto found = cameras.find(camera);
        if (found == cameras.end() || !found->second) {
            // An unknown camera is created under an upgraded lock; the reader lock is restored
            // before a rethrow so the guard's release matches.
            mtxCameras.reader_to_writer();
            try {
                auto& slot = cameras[camera];
                // A record already in the slot is kept.
                if (!slot) slot = std::make_unique<CameraData>();
            } catch (...) {
                mtxCameras.writer_to_reader();
                throw;
            }
            mtxCameras.writer_to_reader();
            found = cameras.find(camera);
        }
        cam = found->second.get();
    }
    // Feeds of one camera run one at a time.
    auto_rwlocker cameraFeed(cam->mtxFeed, auto_rwlocker::writer);

    int64_t frameNumber = 0;
    {
        auto_rwlocker counters(mtxCounters, auto_rwlocker::writer);
        frameNumber = frameCounter++;
    }
    {
        auto_rwlocker history(cam->mtxHistory, auto_rwlocker::writer);
        ++cam->framesFed;
    }
    Parameters prm;
    prm.trackingDistance = params.get<float>("FaceTrackingDistance");
    prm.smooth = params.get<bool>("SmoothFacialFeatures");
    prm.spatial = params.get<float>("FacialFeatureSmoothingSpatial");
    prm.temporal = params.get<float>("FacialFeatureSmoothingTemporal");
    prm.recognize = params.get<bool>("RecognizeFaces");
    prm.prevFrameCount = params.get<int>("PrevFrameCount");

    FrameMap frame;
    std::map<int64_t, std::set<int64_t>> similarMap;
    cam->mtxHistory.lock_r();
    // The reader lock becomes the writer below; this guard releases
    // whichever is held if an exception leaves.
    struct HistoryGuard {
        mt_rwmutex& m;
        bool writer = false;
        ~HistoryGuard() {
            if (writer) m.unlock_w();
            else m.unlock_r();
        }
    } historyGuard{cam->mtxHistory};

    // With recognition on, the feed holds the memory for all its faces and
    // matches their templates in one pass; the loaded similarity cache
    // answers face by face instead.
    std::unique_ptr<auto_rwlocker> memoryHold;
    std::unique_ptr<FeedMatchBatch> batch;
    if (prm.recognize) {
        // Held for the whole face loop, so records change under the batch only through the
        // identity step.
        memoryHold = std::make_unique<auto_rwlocker>(mtxMemory, auto_rwlocker::writer);
        // The batch holds faces x records similarities; beyond 64 MB of
        // them the faces are matched one by one instead.
        constexpr uint64_t kBatchLimit = uint64_t(1) << 24;
        // The product of faces and records must stay within 2^24; dividing the limit avoids
        // overflowing that product. For example, 16 faces allow up to 1,048,576 records.
        const bool fits = faceCount <= 0 || uint64_t(memory.size()) <= kBatchLimit / uint64_t(faceCount);
        if (!params.contains("UseLoadedSimilarityCache") && fits) {
            // The probes point into the caller's array, so the batch is dropped before the feed
            // returns.
            std::vector<const ZEVA_FaceTemplate2*> probes(size_t(std::max<int64_t>(faceCount, 0)));
            for (size_t i = 0; i < probes.size(); ++i) probes[i] = &faces[i].faceTemplate;
            batch = std::make_unique<FeedMatchBatch>(memory, probes);
        }
    }

    std::set<int64_t> takenPrevious;  // a previous face continues one track only
    for (int64_t i = 0; i < faceCount; ++i) {
        FaceStruct face = face_from_record(faces[i]);
        frame_face(face);

        const FaceStruct* match = nullptr;
        float bestDistance = 1e10f;
        // Finds the nearest face of the camera's current stored frame, accepted only within
        // trackingDistance times the wider of the two frames: widths of 80 and 100 with a tracking
        // distance of 0.5 need a distance under 50.
        for (const auto& entry : *cam->currentFrame) {
            if (!entry.second) continue;
            const FaceStruct& candidate = *entry.second;
            const float d = FaceDistance(face, candidate);
            // Frames of host points may span the whole int32 range.
            const int32_t wc = zeva::saturate_int(int64_t(candidate.x2) - candidate.x1),
                          wn = zeva::saturate_int(int64_t(face.x2) - face.x1);
            if (d < bestDistance && d < float(std::max(wc, wn)) * prm.trackingDistance) {
                bestDistance = d;
                match = &candidate;
            }
        }
        // When the nearest previous face already continues another track, no second-nearest face
        // is tried, and the face starts a new track.
        if (match && takenPrevious.count(match->trackID)) match = nullptr;

        FaceStruct previous = MakeEmptyFaceStruct();
        previous.ID = 0;
        if (match) {
            previous = *match;
            takenPrevious.insert(match->trackID);
            face.trackID = match->trackID;
            face.framesUnrecognized = match->framesUnrecognized;
            face.framesFollowed = match->framesFollowed + 1;
            // The stored frames do not yet hold this feed's frame, so smoothing sees only earlier
            // observations besides the current points.
            if (face.info.featureCount != 0 && prm.smooth)
                smoothFeatures(face.smoothedFeatures, cam->frames, face.info.features, face.trackID, prm.spatial,
                               prm.temporal);
            else std::memcpy(face.smoothedFeatures, face.info.features, sizeof(ZEVA_Features));
        } else {
            face.framesFollowed = 0;
            face.framesUnrecognized = 0;
            {
                auto_rwlocker counters(mtxCounters, auto_rwlocker::writer);
                face.trackID = ++trackCounter;
            }
            std::memcpy(face.smoothedFeatures, face.info.features, sizeof(ZEVA_Features));
        }

        std::set<int64_t> similar;
        if (prm.recognize) {
            // Index i is the face's row in the batch, because the probes were built in host order.
            face = processTemplateNoMutex(face, match != nullptr, previous, frame, similar, frameNumber, batch.get(),
                                          size_t(i));
        } else {
            {
                auto_rwlocker counters(mtxCounters, auto_rwlocker::writer);
                face.frameNumber = frameNumber;
                face.faceID = faceCounter++;
            }
            face.framesUnrecognized += 1;
            // Without recognition, the identity is the track ID and the reported female value is
            // the track's running mean: 0.8 then 0.6 gives 0.7.
            face.ID = face.trackID;
            auto_rwlocker mem(mtxMemory, auto_rwlocker::writer);
            // Track means live apart from the identities' means.
            if (face.info.genderValid == 1) {
                AttributeInfo& info = trackAttributeInfo[face.ID];
                AddToAttributeMean(info, 1, face.info.female);
                face.info.female = info.sum / float(info.count);
            }
        }
        // When two faces share one ID, only the later face's set is kept.
        similarMap[face.ID] = std::move(similar);
        // Track IDs are unique within a frame, because a continued track is taken at most once and
        // new ones come from the counter.
        frame[face.trackID] = std::make_unique<FaceStruct>(face);
    }

    batch.reset();
    memoryHold.reset();

    // Matching is done, so the history reader becomes the writer only to store the frame and the
    // similar IDs.
    cam->mtxHistory.reader_to_writer();
    historyGuard.writer = true;
    cam->similarIDs.swap(similarMap);
    // With PrevFrameCount 3 and three frames stored, the oldest goes so three remain; a count of 0
    // keeps only the new frame.
    if (!cam->frames.empty() && uint64_t(cam->frames.size()) >= uint64_t(int64_t(prm.prevFrameCount)))
        cam->frames.pop_front();
    cam->frames.push_back(std::move(frame));
    cam->currentFrame = &cam->frames.back();
    const FrameMap& stored = cam->frames.back();

    // Decided by the new frame's first face, the one with the lowest track ID: when it has
    // liveness, faces in older frames whose tracks are missing from the new frame lose their
    // liveness, error and quality flags.
    if (!stored.empty() && stored.begin()->second && stored.begin()->second->info.livenessValid == 1) {
        for (auto it = cam->frames.begin(); std::next(it) != cam->frames.end(); ++it)
            for (auto& entry : *it)
                if (entry.second && !stored.count(entry.second->trackID)) {
                    entry.second->info.livenessValid = 0;
                    entry.second->info.livenessErrorValid = 0;
                    entry.second->info.imageQualityValid = 0;
                }
    }

    *idCount = 0;
    // An unknown kind throws after the frame is already stored.
    if (kind != ID_IDENTITY && kind != ID_SEQUENCE) throw std::logic_error("Unknown id_type value");
    // Room counts whole identifiers: 20 bytes give 2, and fewer than 8 give none. IDs follow the
    // track-ID order of the stored frame.
    const int64_t room = idsBytes >= 8 ? idsBytes / 8 : 0;
    int64_t written = 0;
    for (const auto& entry : stored) {
        if (!entry.second || entry.second->ID == -1) continue;
        if (written >= room) break;
        ids[written++] = kind == ID_IDENTITY ? entry.second->ID : entry.second->trackID;
        *idCount = written;
    }

    // Track means are kept only for tracks in the new frame; every other track's mean is erased.
    if (!prm.recognize) {
        auto_rwlocker mem(mtxMemory, auto_rwlocker::writer);
        for (auto it = trackAttributeInfo.begin(); it != trackAttributeInfo.end();) {
            bool present = false;
            for (const auto& entry : stored) present = present || (entry.second && entry.second->ID == it->first);
            if (present) ++it;
            else it = trackAttributeInfo.erase(it);
        }
    }
    return 0;
}
