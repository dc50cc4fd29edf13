// Helpers of the frame tests: real faces on small canvases, tracker
// parameters in one call, and direct access to a camera's stored frames.
#pragma once

#include <string>
#include <vector>

#include "clip_maker.h"
#include "tracker_test_util.h"

namespace frametest {

// Three CelebA crops of different people, each with one clear face; a test
// that uses them starts with ZEVA_SKIP_WITHOUT_SHARED(PeopleFiles()).
inline std::vector<std::string> PeopleFiles() {
    return {clips::CelebFile("000131.jpg"), clips::CelebFile("000176.jpg"), clips::CelebFile("000207.jpg")};
}
inline const std::vector<clips::Picture>& People() {
    static const std::vector<clips::Picture> people = {clips::CelebPhoto("000131.jpg"), clips::CelebPhoto("000176.jpg"),
                                                       clips::CelebPhoto("000207.jpg")};
    return people;
}

// `count` people side by side, 160 pixels apart, on a canvas just wide enough.
inline ZEVA_ImageHandle PeopleFrame(int count) {
    std::vector<clips::Placement> placed;
    for (int i = 0; i < count; ++i) placed.push_back({&People()[size_t(i)], 80.0 + 160.0 * i, 90.0, 1.0});
    return clips::ToImage(clips::Compose(160 * count, 180, placed));
}

inline void Set(ZEVA_TrackerHandle h, const std::string& text) {
    int position = -1;
    ASSERT_EQ(ZEVA_SetTrackerMultipleParameters(h, text.c_str(), &position), ZEVA_SUCCESS) << text << " @" << position;
}

// A face as a camera's stored frame keeps it.
struct SeenFace {
    int64_t trackID, ID;
    TFacePosition position;
    int64_t featureCount;
};

inline std::vector<SeenFace> CurrentFaces(ZEVA_TrackerHandle h, int64_t camera) {
    std::vector<SeenFace> seen;
    TTracker& t = tracker_of(h);
    auto_rwlocker cams(t.mtxCameras, auto_rwlocker::reader);
    auto it = t.cameras.find(camera);
    if (it == t.cameras.end()) return seen;
    auto_rwlocker history(it->second->mtxHistory, auto_rwlocker::reader);
    for (const auto& entry : *it->second->currentFrame)
        seen.push_back({entry.second->trackID, entry.second->ID, entry.second->info.facePosition,
                        entry.second->info.featureCount});
    return seen;
}

// Stores a frame of the given faces as the camera's newest, creating the
// camera, and sets its count of frames fed.
inline void StoreFrame(ZEVA_TrackerHandle h, int64_t camera, const std::vector<FaceStruct>& faces,
                       int64_t framesFed) {
    TTracker& t = tracker_of(h);
    CameraData* cam = nullptr;
    {
        auto_rwlocker cams(t.mtxCameras, auto_rwlocker::writer);
        auto& slot = t.cameras[camera];
        if (!slot) slot = std::make_unique<CameraData>();
        cam = slot.get();
    }
    auto_rwlocker history(cam->mtxHistory, auto_rwlocker::writer);
    FrameMap frame;
    for (const FaceStruct& f : faces) frame[f.trackID] = std::make_unique<FaceStruct>(f);
    cam->frames.push_back(std::move(frame));
    cam->currentFrame = &cam->frames.back();
    cam->framesFed = framesFed;
}

inline FaceStruct StoredFace(int64_t trackID, const TFacePosition& position, int64_t featureCount = 70) {
    FaceStruct f = MakeEmptyFaceStruct();
    f.trackID = trackID;
    f.ID = -1;
    f.info.facePosition = position;
    f.info.featureCount = featureCount;
    return f;
}

}  // namespace frametest
