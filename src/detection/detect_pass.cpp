#include "detection/detect_pass.h"
#include "detection/detection_cnn_weights.h"
#include "detection/detection_warm_up.h"
#include "detection/tensor_store.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "imaging/imaging.h"
#include "pool/page_store.h"
#include "pool/parallel_for.h"

namespace {

bool is_byte_mode(TIppiImageMode m) { return m == TIM_GRAY_8U || m == TIM_RGB_8U || m == TIM_RGBA_8U; }

// Source index of every output sample: positions start at 0.5 and step by
// g in single precision; the index is clamped to the source, since a side
// forced up to 2 pixels steps past a 1-pixel source.
std::vector<int> sample_positions(int count, float g, int limit) {
    std::vector<int> idx(count);
    float r = 0.5f;
    for (int i = 0; i < count; ++i) {
        idx[i] = std::min(int(r), limit - 1);
        r += g;
    }
    return idx;
}

// dst (rows.size() x cols.size()) takes the sampled pixels of src; BPP
// fixed, so that each pixel's copy is a few moves rather than a call.
template <int BPP>
void sample_pixels(const TIppiImage& src, TIppiImage& dst, const std::vector<int>& rows, const std::vector<int>& cols) {
    const int h = int(rows.size()), w = int(cols.size());
    for (int i = 0; i < h; ++i) {  // storage rows, from the bottom of the picture
        const uint8_t* s = src.data + int64_t(rows[i]) * src.step;
        uint8_t* d = dst.data + int64_t(i) * dst.step;
        for (int j = 0; j < w; ++j) std::memcpy(d + int64_t(j) * BPP, s + int64_t(cols[j]) * BPP, BPP);
    }
}

}  // namespace

void fast_resize(TIppiImage& src, TIppiImage& dst, int target) {
    if (!src.HasPixels() || target < 1) return;
    const int W = src.width, H = src.height, L = std::max(W, H), S = std::min(W, H);
    if (L > target) {
        if (!is_byte_mode(src.mode)) return;
        int shortSide = W == H ? target : int(double(target) / double(L) * double(S));
        shortSide = std::max(shortSide, 2);
        const int w = W >= H ? target : shortSide, h = W >= H ? shortSide : target;
        dst.mode = src.mode;
        if (!dst.AllocFast(w, h)) return;  // every byte is written below
        const float g = float(L) / float(target);
        const std::vector<int> rows = sample_positions(h, g, H), cols = sample_positions(w, g, W);
        switch (BytesPerPixel(src.mode)) {
            case 1:
                sample_pixels<1>(src, dst, rows, cols);
                break;
            case 3:
                sample_pixels<3>(src, dst, rows, cols);
                break;
            case 4:
                sample_pixels<4>(src, dst, rows, cols);
                break;
            default:
                dst.FreeImage();
                break;
        }
        return;
    }
    dst.mode = src.mode;
    src.Resize(dst, double(target) / double(L) + 1e-12, 0, 16);
}

int detection_working_size(int resizeWidth) {
    const int64_t twice = int64_t(resizeWidth) * 2;
    if (twice < 64) return 64;
    if (twice > 1024) return 1024;
    return int(twice) & ~31;
}

int detection_canvas_side(int workingSize) { return (workingSize + 127) / 128 * 128; }

namespace {

// The canvas straight from the picture when fast_resize would sample it
// down: the same samples, without the scaled copy in between.
void sample_into_canvas(const TIppiImage& image, int a, DetectionCanvas& out) {
    const int W = image.width, H = image.height, L = std::max(W, H), S = std::min(W, H);
    int shortSide = W == H ? a : int(double(a) / double(L) * double(S));
    shortSide = std::max(shortSide, 2);
    const int w = W >= H ? a : shortSide, h = W >= H ? shortSide : a;
    const float g = float(L) / float(a);
    const std::vector<int> rows = sample_positions(h, g, H), cols = sample_positions(w, g, W);
    const int c = detection_canvas_side(a);
    out.canvas = ImageBuff<unsigned char, 3>(c, c, ImageBuff<unsigned char, 3>::NoFill{});
    out.side = c;
    out.valid = {w, h};
    for (int y = h; y < c; ++y) std::memset(out.canvas.row(y), 0, size_t(c) * 3);
    for (int y = 0; y < h; ++y) {
        // Picture row y of the scaled picture is its storage row h - 1 - y.
        const uint8_t* s = image.data + int64_t(rows[h - 1 - y]) * image.step;
        uint8_t* d = out.canvas.row(y);
        switch (image.mode) {
            case TIM_RGB_8U:
                for (int x = 0; x < w; ++x) std::memcpy(d + 3 * x, s + int64_t(cols[x]) * 3, 3);
                break;
            case TIM_RGBA_8U:
                for (int x = 0; x < w; ++x) std::memcpy(d + 3 * x, s + int64_t(cols[x]) * 4, 3);
                break;
            default:  // grey into all three channels
                for (int x = 0; x < w; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[cols[x]];
                break;
        }
        std::memset(d + size_t(w) * 3, 0, size_t(c - w) * 3);
    }
}

// Runs the bands of a scaling as one parallel loop on the pool.
void run_on_pool(int count, const std::function<void(int)>& band) {
    struct _TaskRunner_ : mt_Task {
        const std::function<void(int)>& band;
        explicit _TaskRunner_(const std::function<void(int)>& b) : band(b) {}
        void run(int b) override { band(b); }
    } runner(band);
    runner.execute(0, count);
}

// The canvas straight from an RGB picture that fast_resize would enlarge:
// the same Lanczos scaling, written into the canvas rows (picture rows run
// from the top there, so the scaling writes upward from the last one)
// instead of into a fresh picture that is copied afterwards. False when
// the scaled picture would not fit the canvas or the scaling fails.
bool enlarge_into_canvas(const TIppiImage& image, int a, DetectionCanvas& out) {
    const int W = image.width, H = image.height, L = std::max(W, H);
    const double factor = double(a) / double(L) + 1e-12;  // fast_resize's factor
    const int64_t w = ScaledLength(W, factor, true), h = ScaledLength(H, factor, true);
    const int c = detection_canvas_side(a);
    if (w < 1 || h < 1 || w > c || h > c) return false;
    out.canvas = ImageBuff<unsigned char, 3>(c, c, ImageBuff<unsigned char, 3>::NoFill{});
    out.side = c;
    out.valid = {int(w), int(h)};
    const int step = c * 3;
    const int threads = GET_NUM_THREADS();
    const int status = imaging::resize_8u_in_bands(image.data, int(image.step), imaging::Size{W, H},
                                                   out.canvas.row(int(h) - 1), -step, imaging::Size{int(w), int(h)},
                                                   factor, factor, imaging::kInterLanczos, 3,
                                                   threads > 1 ? 2 * threads : 1, run_on_pool);
    if (status != imaging::kStatusOk) {
        out = DetectionCanvas();
        return false;
    }
    for (int y = 0; y < int(h); ++y) std::memset(out.canvas.row(y) + w * 3, 0, size_t(c - w) * 3);
    for (int y = int(h); y < c; ++y) std::memset(out.canvas.row(y), 0, size_t(step));
    return true;
}

}  // namespace

bool build_detection_canvas(TIppiImage& image, int a, DetectionCanvas& out) {
    out = DetectionCanvas();
    if (a < 64 || a > 1024 || !image.HasPixels() || !is_byte_mode(image.mode)) return false;
    if (std::max(image.width, image.height) > a) {
        sample_into_canvas(image, a, out);
        return true;
    }
    if (image.mode == TIM_RGB_8U && enlarge_into_canvas(image, a, out)) return true;
    TIppiImage R(image.mode);
    R.floorResize = true;
    fast_resize(image, R, a);
    if (!R.HasPixels() || R.mode != image.mode) return false;
    const int c = detection_canvas_side(a);
    const int w = std::min(R.width, c), h = std::min(R.height, c);
    // Not zero-filled first: the picture's part is copied, and only the
    // rest is cleared.
    out.canvas = ImageBuff<unsigned char, 3>(c, c, ImageBuff<unsigned char, 3>::NoFill{});
    out.side = c;
    out.valid = {w, h};
    for (int i = h; i < c; ++i) std::memset(out.canvas.row(i), 0, size_t(c) * 3);
    for (int i = 0; i < h; ++i) {
        const uint8_t* s = R.PictureRow(i);
        uint8_t* d = out.canvas.row(i);
        std::memset(d + size_t(w) * 3, 0, size_t(c - w) * 3);
        switch (R.mode) {
            case TIM_RGB_8U:
                std::memcpy(d, s, size_t(w) * 3);
                break;
            case TIM_RGBA_8U:
                for (int x = 0; x < w; ++x) std::memcpy(d + 3 * x, s + 4 * x, 3);
                break;
            default:  // grey into all three channels
                for (int x = 0; x < w; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
                break;
        }
    }
    return true;
}

float detection_scale(int L, int a, int c) {
    return float(c) * ((float(L) * (1024.f / float(c))) / float(a));
}

void square_face_box(FaceRect& r) {
    const float w = r.x2 - r.x1, h = r.y2 - r.y1, s = (w + h) * 0.5f;
    const float cx = (r.x1 + r.x2) * 0.5f + 0.004542f * s;
    const float cy = (r.y1 + r.y2) * 0.5f - 0.123748f * s;
    const float half = 0.531448f * s;
    r.x1 = cx - half;
    r.y1 = cy - half;
    r.x2 = cx + half;
    r.y2 = cy + half;
}

std::vector<size_t> detection_storage(const DetectionLayers& layers, int a) {
    if (a < 64 || a > 1024) return {};
    const int side = detection_canvas_side(a);
    std::vector<size_t> bytes = detection_storage_sizes(layers, side);
    for (size_t floats : detection_map_floats(layers, side)) bytes.push_back(floats * sizeof(float));
    return bytes;
}

void prepare_detection_storage(const DetectionLayers& layers, int a) {
    const std::vector<size_t> bytes = detection_storage(layers, a);
    tensor_memory::prepare(bytes.data(), bytes.size());
}

std::vector<FaceRect> detect_at_working_size(TIppiImage& image, const DetectionLayers& layers,
                                             const CNN_Weights* boxes, int a) {
    take_over_detection_warm_up();  // what ZEVA_Initialize started and has not done yet
    MapBuiltinDetectionModel();
    // When the page store keeps fewer bytes than the pass's storage takes
    // (the first pass of a process, the first after the kept pages went
    // back), the storage is made ready together, the fresh pages on all
    // threads, rather than piece by piece as the pass goes. Kept bytes of
    // any block count, so this is a guess: a pass that finds them in the
    // wrong sizes takes some fresh pages itself.
    if (a >= 64 && a <= 1024 && image.HasPixels()) {
        const std::vector<size_t> bytes = detection_storage(layers, a);
        if (page_store::usage().kept < tensor_memory::store_bytes(bytes.data(), bytes.size()))
            tensor_memory::prepare(bytes.data(), bytes.size());
    }
    DetectionCanvas dc;
    if (!build_detection_canvas(image, a, dc)) return {};
    const std::vector<FaceRect> found = runDetectionCNN(dc.canvas, layers, boxes, dc.valid);
    const float s = detection_scale(std::max(image.width, image.height), a, dc.side);
    std::vector<FaceRect> merged = nonMaximumSuppression(map_to_image(found, s, image.width, image.height), 0.35f);
    for (FaceRect& r : merged) square_face_box(r);
    return merged;
}

std::vector<FaceRect> map_to_image(const std::vector<FaceRect>& found, float s, int W, int H) {
    const float fw = float(W), fh = float(H);
    std::vector<FaceRect> kept;
    kept.reserve(found.size());
    for (FaceRect r : found) {
        r.x1 *= s;
        r.y1 *= s;
        r.x2 *= s;
        r.y2 *= s;
        // a centre that is not a number fails both tests and is dropped
        if ((r.x1 + r.x2) * 0.5f <= fw && (r.y1 + r.y2) * 0.5f <= fh) kept.push_back(r);
    }
    return kept;
}

std::vector<FaceRect> detectFace(TIppiImage* image, const DetectionLayers& layers, const CNN_Weights* boxes,
                                 int resizeWidth) {
    if (!image) return {};
    return detect_at_working_size(*image, layers, boxes, detection_working_size(resizeWidth));
}

std::vector<FaceRect> nonMaximumSuppression(const std::vector<FaceRect>& boxes, float threshold) {
    // Highest score first, the higher index first among equal scores; a
    // score that is not a number sorts last.
    std::vector<int> order(boxes.size());
    std::iota(order.begin(), order.end(), 0);
    auto key = [&](int i) { return std::isnan(boxes[i].score) ? -INFINITY : boxes[i].score; };
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const float ka = key(a), kb = key(b);
        return ka != kb ? ka > kb : a > b;
    });
    std::vector<FaceRect> result;
    std::vector<int> cluster, next;
    while (!order.empty()) {
        const FaceRect& L = boxes[order[0]];
        cluster.assign(1, order[0]);
        next.clear();
        const float aL = (L.x2 - L.x1) * (L.y2 - L.y1);
        for (size_t i = 1; i < order.size(); ++i) {
            const FaceRect& K = boxes[order[i]];
            const float iw = std::max(0.f, std::min(L.x2, K.x2) - std::max(L.x1, K.x1));
            const float ih = std::max(0.f, std::min(L.y2, K.y2) - std::max(L.y1, K.y1));
            const float inter = iw * ih;
            const float aK = (K.x2 - K.x1) * (K.y2 - K.y1);
            const float iou = inter / ((aL + aK) - inter);
            if (iou > threshold) {
                cluster.push_back(order[i]);
            } else {
                const float inL = inter / aL, inK = inter / aK;
                if (double(inL) <= 0.8 && double(inK) <= 0.8) next.push_back(order[i]);
            }
        }
        float sx1 = 0, sy1 = 0, sx2 = 0, sy2 = 0, sw = 0;
        for (int i : cluster) {
            const FaceRect& b = boxes[i];
            sx1 += b.x1 * b.score;
            sy1 += b.y1 * b.score;
            sx2 += b.x2 * b.score;
            sy2 += b.y2 * b.score;
            sw += b.score;
        }
        result.push_back(FaceRect{sx1 / sw, sy1 / sw, sx2 / sw, sy2 / sw, L.score});
        order.swap(next);
    }
    return result;
}

float thresholdToConf(int level) {
    if (level <= 0) return 0.4f;
    switch (level) {
        case 1:
            return 0.517857f;
        case 2:
            return 0.635714f;
        case 3:
            return 0.7535715f;
        case 4:
            return 0.871429f;
        default:
            break;
    }
    if (level <= 8) return float(level - 4) / 5.f * 0.10714197f + 0.871429f;
    if (level <= 38) return float(level - 9) / 30.f * 0.021429002f + 0.978571f;
    return 1.0f;
}

int confToThresh(float score) {
    int n = 0;
    for (int k = 1; k <= 39; ++k)
        if (thresholdToConf(k) < score) ++n;
    return std::max(n, 1);
}
