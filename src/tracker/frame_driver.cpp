#include "tracker/frame_driver.h"

#include <algorithm>
#include <cstring>

#include "pool/parallel_for.h"
#include "tracker/face_analysis.h"
#include "tracker/face_location.h"
#include "tracker/frame_settings.h"
#include "tracker/tracker.h"

namespace {

// One face per loop index; each writes only its own record and flag.
struct FaceAnalysisLoop : mt_Task {
    const TTracker& tracker;
    const FrameSettings& settings;
    ZEVA_ImageHandle image;
    const TFacePosition* positions;
    std::vector<TFaceInfo>& records;
    std::vector<int32_t>& keep;
    FaceAnalysisLoop(const TTracker& t, const FrameSettings& s, ZEVA_ImageHandle i, const TFacePosition* p,
                     std::vector<TFaceInfo>& r, std::vector<int32_t>& k)
        : tracker(t), settings(s), image(i), positions(p), records(r), keep(k) {}
    void run(int i) override {
        // A face narrower than a pixel has nothing to fit; it does not keep
        // the frame's other faces from their analysis.
        if (positions[i].width < 1) return;
        AnalyzeFace(tracker, settings, image, positions[i], records[size_t(i)], keep[size_t(i)]);
    }
};

}  // namespace

int AnalyzeNextFrame(TTracker& t, int64_t camera, ZEVA_ImageHandle image, std::vector<TFaceInfo>& faces) {
    faces.clear();
    int width = 0, height = 0;
    int status = ZEVA_GetImageWidth(image, &width);
    if (status != ZEVA_SUCCESS) return status;
    status = ZEVA_GetImageHeight(image, &height);
    if (status != ZEVA_SUCCESS) return status;
    if (width < 1 || height < 1) return ZEVA_E_SMALL_IMAGE;

    // Location and analysis of the frame read one parameter set, whatever
    // a reset does to the tracker's meanwhile.
    const FrameSettings settings = ReadFrameSettings(t);
    std::vector<TFacePosition> positions(kMaxFacesPerFrame);
    int n = 0;
    status = LocateFacesOnNextFrame(t, settings, camera, image, n, positions.data(), kMaxFacesPerFrame);
    if (status != ZEVA_SUCCESS) return status;
    if (n == 0) return ZEVA_SUCCESS;

    std::vector<TFaceInfo> records(static_cast<size_t>(n));
    std::memset(static_cast<void*>(records.data()), 0, records.size() * sizeof(TFaceInfo));
    std::vector<int32_t> keep(size_t(n), 0);
    FaceAnalysisLoop loop(t, settings, image, positions.data(), records, keep);
    loop.execute(0, n);
    for (int i = 0; i < n; ++i)
        if (keep[size_t(i)] == 1) faces.push_back(records[size_t(i)]);
    return ZEVA_SUCCESS;
}

int FeedFrame(TTracker& t, int64_t camera, ZEVA_ImageHandle image, int64_t* idCount, int64_t* ids, int64_t idsBytes,
              id_type kind) {
    std::vector<TFaceInfo> faces;
    const int status = AnalyzeNextFrame(t, camera, image, faces);
    if (status != ZEVA_SUCCESS) return status;
    // One record for each identifier the caller's buffer can take, at most
    // the frame's face limit: faces beyond it are analysed but not fed.
    const int64_t room = std::min<int64_t>(idsBytes >= 8 ? idsBytes / 8 : 0, kMaxFacesPerFrame);
    if (int64_t(faces.size()) > room) faces.resize(size_t(room));
    // The feed's own outcome is not the frame's status.
    t.feedFaceList(camera, int64_t(faces.size()), faces.data(), idCount, ids, idsBytes, kind);
    return ZEVA_SUCCESS;
}
