/*
 * Runs one face-detection call. The FaceDetector copies its parameters and model from a snapshot,
 * then run() makes either a single pass over the whole picture or, for large pictures at a high
 * working width, a parallel pass over the whole picture plus overlapping tiles. Each pass scores
 * candidate boxes, keeps those above the threshold, places them in picture coordinates, measures
 * every face's rotation in one batch and drops uncertain fits. Tile results are moved back into
 * picture coordinates and merged under a lock, so near-duplicate faces found by overlapping passes
 * collapse into one.
 */
#include "detection/face_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "detection/detect_pass.h"
#include "detection/detection_snapshot.h"
#include "detection/face_angle_detector.h"
#include "frame/locks.h"
#include "frame/saturate.h"
#include "pool/parallel_for.h"

// ---------------------------------------------------------------- SubImage

FaceDetector::SubImage::SubImage(TIppiImage* p, int x0, int y0, int w, int h) : parent(p), x(x0), y(y0) {
    mode = p->mode;
    width = w;
    height = h;
    roiSize = {w, h};
    step = p->step;
    size = 0;
    floorResize = true;
    if (p->data) {
        // The view is addressed as if stored row 0 were the picture's bottom row. For a parent
        // 2000 rows high, a view with y0 = 0 and h = 1060 starts 940 stored rows in.
        const int64_t storedRow = int64_t(p->height) - y0 - h;
        data = origin = p->data + int64_t(x0) * BytesPerPixel(p->mode) + storedRow * p->step;
    }
}

// The copy rebuilds its fields from the parent and offsets instead of copying base-class fields,
// so its pixel pointer is recomputed the same way.
FaceDetector::SubImage::SubImage(const SubImage& o) : SubImage(o.parent, o.x, o.y, o.width, o.height) {}

// Clears the shared pixel pointers so the base class's destruction sees no pointer into the
// parent's pixels.
FaceDetector::SubImage::~SubImage() { data = origin = nullptr; }

// ---------------------------------------------------------------- snapshot

FaceDetector::FaceDetector(TIppiImage* img, TIppiImage* g, TFacePosition* /*positions*/, int /*capacity*/, int& conf,
                           int context)
    : image(img), grey(g), confidence(&conf) {
    // The values are copied once here, so the whole call runs with one consistent parameter set
    // and model.
    DetectionSnapshot s = GetDetectionSnapshot(context);
    Threshold1 = s.Threshold1;
    InternalResizeWidth = s.InternalResizeWidth;
    HandleArbitraryRotations = s.HandleArbitraryRotations;
    TrimOutOfScreenFaces = s.TrimOutOfScreenFaces;
    TrimFacesWithUncertainFacialFeatures = s.TrimFacesWithUncertainFacialFeatures;
    model = s.holder;
    conf = -1;
}

// ---------------------------------------------------------------- tiles and merge

std::vector<DetectionTile> detection_tiles(int W, int H, int d, int& tileWidth) {
    // Item 0, the whole picture, is always present, so bad sizes still return a one-item grid with
    // tileWidth 0.
    std::vector<DetectionTile> items{{0, 0, W, H}};
    tileWidth = 0;
    if (W <= 0 || H <= 0 || d <= 0) return items;
    const int L = std::max(W, H);
    // g is how much larger than twice d the longer side is. For example, a 4000 by 3000 picture at
    // d = 1024 gives g = 1.953.
    const float g = std::max(1.0f, float(L) / (2.0f * float(d)));
    // Continuing the example: 4240 / 1.953 / 1024 - 0.06 = 2.06, which rounds up to 3 columns, and
    // the same sum for the height gives 2 rows.
    const float nxf = std::ceil(((1.06f * float(W)) / g) * (1.0f / 1024.0f) - 0.06f);
    const float nyf = std::ceil(((1.06f * float(H)) / g) * (1.0f / 1024.0f) - 0.06f);
    const int nx = zeva::saturate_int(nxf), ny = zeva::saturate_int(nyf);
    // Dividing by n + 0.06 and widening tiles by 1.06 makes neighbours overlap. In the example,
    // stepX = 1307.2 gives tiles about 1386 wide, and stepY = 1456.3 gives tiles about 1544 high.
    const float stepX = float(W) / (float(nx) + 0.06f), stepY = float(H) / (float(ny) + 0.06f);
    const int tileW = zeva::saturate_int(stepX * 1.06f), tileH = zeva::saturate_int(stepY * 1.06f);
    // Keeps each tile at the same scale as a d-wide pass over the picture. In the example, 1307.2
    // * 1024 * 1.06 / 4000 gives about 355.
    tileWidth = zeva::saturate_int(((stepX * float(d)) * 1.06f) / float(W));
    if (nx < 1 || ny < 1) return items;
    for (int r = 0; r < ny; ++r) {
        for (int q = 0; q < nx; ++q) {
            const int x0 = zeva::saturate_int(float(q) * stepX), y0 = zeva::saturate_int(float(r) * stepY);
            // The last tile in each row and column reaches the picture's edge, whatever rounding
            // did to the steps.
            const int w = q == nx - 1 ? W - x0 : std::min(tileW, W - x0);
            const int h = r == ny - 1 ? H - y0 : std::min(tileH, H - y0);
            items.push_back({x0, y0, w, h});
        }
    }
    return items;
}

void merge_detected_face(std::vector<TFacePosition>& faces, const TFacePosition& f) {
    const int cx = f.centerX, cy = f.centerY, w = f.width;
    for (TFacePosition& g : faces) {
        const int gx = g.centerX, gy = g.centerY, v = g.width;
        // A face without width matches nothing (the size test divides by it).
        if (w == 0 || v == 0) continue;
        // Each centre must lie within a third of the other face's width from the other centre, so
        // the test is symmetric.
        const bool near = cx - w / 3 < gx && gx < cx + w / 3 && cy - w / 3 < gy && gy < cy + w / 3 &&
                          gx - v / 3 < cx && cx < gx + v / 3 && gy - v / 3 < cy && cy < gy + v / 3;
        // With integer division, v / w > 1 means v ≥ 2w. Widths 100 and 90 therefore merge, while
        // 180 and 90 do not.
        if (!near || v / w > 1 || w / v > 1) continue;
        // The sums are taken in int64 so that two large coordinates cannot overflow before
        // halving.
        g.centerX = int((int64_t(gx) + cx) / 2);
        g.centerY = int((int64_t(gy) + cy) / 2);
        g.width = int((int64_t(v) + w) / 2);
        g.rotation = (g.rotation + f.rotation) * 0.5;
        return;
    }
    faces.push_back(f);
}

// ---------------------------------------------------------------- passes

void FaceDetector::run(std::vector<TFacePosition>& faces) {
    if (!image) return;
    const int W = image->width, H = image->height, d = InternalResizeWidth;
    // One pass suffices at working widths of 512 or less, or when neither side exceeds 1024.
    if (d <= 512 || (W <= 1024 && H <= 1024)) {
        run_detection(image, faces, 0, 0, d);
        return;
    }
    int tileWidth = 0;
    const std::vector<DetectionTile> grid = detection_tiles(W, H, d, tileWidth);
    std::vector<std::unique_ptr<SubImage>> items;
    items.reserve(grid.size());
    for (const DetectionTile& t : grid) items.push_back(std::make_unique<SubImage>(image, t.x, t.y, t.width, t.height));

    struct _TaskRunner_ : mt_Task {
        FaceDetector& detector;
        std::vector<std::unique_ptr<SubImage>>& items;
        std::vector<TFacePosition>& faces;
        int d, tileWidth;
        // Serialises merges into the shared `faces` vector; the detection work itself runs
        // unlocked.
        corvaneMutex merge;
        _TaskRunner_(FaceDetector& fd, std::vector<std::unique_ptr<SubImage>>& it, std::vector<TFacePosition>& f,
                     int dd, int tw)
            : detector(fd), items(it), faces(f), d(dd), tileWidth(tw) {}
        void run(int i) override {
            SubImage& item = *items[size_t(i)];
            std::vector<TFacePosition> local;
            // Item 0 is searched at d and every tile at tileWidth, so all passes see faces at
            // about the same scale.
            detector.run_detection(&item, local, item.x, item.y, i == 0 ? d : tileWidth);
            corvaneMutex::scoped_lock lock(merge);
            for (TFacePosition f : local) {
                // run_detection returns centres relative to the view, so adding the tile's origin
                // brings them back to picture coordinates before merging.
                f.centerX += item.x;
                f.centerY += item.y;
                merge_detected_face(faces, f);
            }
        }
    } runner(*this, items, faces, d, tileWidth);
    runner.execute(0, int(items.size()));
}

bool OutOfPicture(const FaceRect& box, int offsetX, int offsetY, int W, int H) {
    const float x1 = box.x1 + float(offsetX), x2 = box.x2 + float(offsetX);
    const float y1 = box.y1 + float(offsetY), y2 = box.y2 + float(offsetY);
    // Each test checks a point a fifth (or 7 %) into the box. For example, y1 = -30 and y2 = 70
    // give -24 + 14 = -10, so more than a fifth of the box lies above the top edge.
    return 0.8f * y1 + 0.2f * y2 < 0 || 0.8f * x1 + 0.2f * x2 < 0 || 0.07f * y1 + 0.93f * y2 >= float(H) ||
           0.2f * x1 + 0.8f * x2 >= float(W);
}

bool FaceDetector::place(const FaceRect& r, int offsetX, int offsetY, TFacePosition& out) const {
    std::memset(&out, 0, sizeof out);
    // The out-parameter is zeroed first, so fields this function never sets are 0.
    out.width = zeva::saturate_int(r.x2 - r.x1);
    out.centerX = zeva::saturate_int(int64_t(zeva::saturate_int((r.x1 + r.x2) * 0.5f)) + offsetX);
    out.centerY = zeva::saturate_int(int64_t(zeva::saturate_int((r.y1 + r.y2) * 0.5f)) + offsetY);
    out.rotation = 0;
    // The picture's size is used even for a tile, so only the true picture edges trim faces.
    return !(TrimOutOfScreenFaces && OutOfPicture(r, offsetX, offsetY, image->width, image->height));
}

void FaceDetector::run_detection(TIppiImage* img, std::vector<TFacePosition>& faces, int offsetX, int offsetY,
                                 int resizeWidth) {
    if (!img || !model.layers) return;
    if (resizeWidth == 0) resizeWidth = InternalResizeWidth;
    const std::vector<FaceRect> candidates = detectFace(img, *model.layers, model.boxes, resizeWidth);
    // The !(score > minScore) test below also skips NaN scores.
    const float minScore = thresholdToConf(Threshold1);
    std::vector<float> scores;
    std::vector<TFacePosition> placed;
    for (const FaceRect& r : candidates) {
        if (!(r.score > minScore)) continue;
        TFacePosition p;
        if (!place(r, offsetX, offsetY, p)) continue;
        placed.push_back(p);
        scores.push_back(r.score);
    }
    // The rotation of every placed face, their fits in one parallel loop.
    std::vector<float> angles, uncertainties;
    // Both ranges space candidates 11.43 degrees apart: 80 / 7 for 8 candidates and 34.28 / 3 for
    // 4. Angles are measured while centres are in picture coordinates, matching the whole-picture
    // grey image.
    if (HandleArbitraryRotations)
        FaceAngleDetector<3>().detect_all(grey, placed, -40.0f, 40.0f, 8, angles, uncertainties);
    else
        FaceAngleDetector<3>().detect_all(grey, placed, -17.14f, 17.14f, 4, angles, uncertainties);
    for (size_t i = 0; i < placed.size(); ++i) {
        TFacePosition p = placed[i];
        p.rotation = double(angles[i]);
        // Faces whose best window scatters more than 0.113 are dropped, including those with no
        // judged window (1e10).
        if (TrimFacesWithUncertainFacialFeatures && uncertainties[i] > 0.113f) continue;
        // Subtracting the offset returns the centre to the view's coordinates, as run() expects
        // before it adds the tile origin back.
        p.centerX = zeva::saturate_int(int64_t(p.centerX) - offsetX);
        p.centerY = zeva::saturate_int(int64_t(p.centerY) - offsetY);
        faces.push_back(p);
        // Only the first face kept sets the confidence; tile passes race.
        int expected = -1;
        __atomic_compare_exchange_n(confidence, &expected, confToThresh(scores[i]), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
    }
}

// ---------------------------------------------------------------- entry points

int DetectMultipleFaces_CNN(TIppiImage* image, TIppiImage* grey, int* count, TFacePosition* faces, int bufferBytes,
                            int& confidence, int context) {
    if (!image || !count || !faces) return ZEVA_E_BAD_ARGUMENT;
    if (image->width < 20 || image->height < 20) return ZEVA_E_SMALL_IMAGE;
    FaceDetector detector(image, grey, faces, bufferBytes, confidence, context);
    std::vector<TFacePosition> found;
    detector.run(found);
    // Capacity is checked only after detection has run; on a short buffer, count is left
    // untouched.
    const int capacity = bufferBytes < int(sizeof(TFacePosition)) ? 0 : bufferBytes / int(sizeof(TFacePosition));
    if (capacity < 1) return ZEVA_E_SHORT_BUFFER;
    // Extra faces beyond the buffer's room are dropped; the first n in `found` are copied.
    const int n = std::min(capacity, int(found.size()));
    *count = n;
    if (n == 0) return ZEVA_E_NO_FACE;
    std::memcpy(faces, found.data(), size_t(n) * sizeof(TFacePosition));
    return ZEVA_SUCCESS;
}

int DetectFace_CNN(TIppiImage* image, TIppiImage* grey, TFacePosition* face, int& confidence, int context) {
    if (!image || !face) return ZEVA_E_BAD_ARGUMENT;
    std::memset(face, 0, sizeof *face);
    int n = 0;
    // A buffer sized for one face caps the copy at one face.
    return DetectMultipleFaces_CNN(image, grey, &n, face, int(sizeof *face), confidence, context);
}

int DetectFaceDispatch(TIppiImage* image, TIppiImage* grey, TFacePosition* face, int& confidence, int context) {
    // Every call is routed to the CNN detector.
    return DetectFace_CNN(image, grey, face, confidence, context);
}
