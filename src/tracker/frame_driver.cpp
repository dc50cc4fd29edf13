#include "tracker/frame_driver.h"

#include <cstring>

#include "pool/parallel_for.h"
#include "tracker/face_analysis.h"
#include "tracker/face_location.h"
#include "tracker/tracker.h"

namespace {

// One face per loop index; each writes only its own record and flag.
struct FaceAnalysisLoop : mt_Task {
    TTracker& tracker;
    ZEVA_ImageHandle image;
    const TFacePosition* positions;
    int jitter;
    std::vector<TFaceInfo>& records;
    std::vector<int32_t>& keep;
    FaceAnalysisLoop(TTracker& t, ZEVA_ImageHandle i, const TFacePosition* p, int j, std::vector<TFaceInfo>& r,
                     std::vector<int32_t>& k)
        : tracker(t), image(i), positions(p), jitter(j), records(r), keep(k) {}
    void run(int i) override {
        // A face narrower than a pixel has nothing to fit; it does not keep
        // the frame's other faces from their analysis.
        if (positions[i].width < 1) return;
        AnalyzeFace(tracker, image, positions[i], jitter, records[size_t(i)], keep[size_t(i)]);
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

    std::vector<TFacePosition> positions(kMaxFacesPerFrame);
    int n = 0;
    status = LocateFacesOnNextFrame(t, camera, image, n, positions.data(), kMaxFacesPerFrame);
    if (status != ZEVA_SUCCESS) return status;
    const int jitter = t.params.get<int>("FacialFeatureJitterSuppression");
    if (n == 0) return ZEVA_SUCCESS;

    std::vector<TFaceInfo> records(static_cast<size_t>(n));
    std::memset(static_cast<void*>(records.data()), 0, records.size() * sizeof(TFaceInfo));
    std::vector<int32_t> keep(size_t(n), 0);
    FaceAnalysisLoop loop(t, image, positions.data(), jitter, records, keep);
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
    // The feed's own outcome is not the frame's status.
    t.feedFaceList(camera, int64_t(faces.size()), faces.data(), idCount, ids, idsBytes, kind);
    return ZEVA_SUCCESS;
}
