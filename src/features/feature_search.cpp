// The cascade search: start shape, per-stage similarity, tree walks on
// pixel differences, and the sum of the reached weight rows.
#include "features/feature_search.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "features/tree_walk_wide.h"

// ---------------------------------------------------------------- placing the mean shape

namespace {

// A double rotation as a float; values beyond the float range become
// infinities instead of an undefined conversion.
float narrow(double v) {
    if (v > double(FLT_MAX)) return INFINITY;
    if (v < -double(FLT_MAX)) return -INFINITY;
    return float(v);
}

}  // namespace

ZEVA_FeaturesI Transform1(const ZEVA_FeaturesI& points, GridTransform t) {
    ZEVA_FeaturesI out;
    for (int i = 0; i < kFeaturePointCount; ++i) {
        const float x = points[i].x, y = points[i].y;
        out[i].x = t.scale * (t.cosine * x + t.sine * y) + t.shiftX;
        out[i].y = t.scale * (t.cosine * y - t.sine * x) + t.shiftY;
    }
    return out;
}

ZEVA_FeaturesI Transform2(const ZEVA_FeaturesI& points, const TFacePosition& position) {
    const float w = float(position.width);
    const float cx = float(position.centerX), cy = float(position.centerY);
    ZEVA_FeaturesI out;
    for (int i = 0; i < kFeaturePointCount; ++i) {
        out[i].x = points[i].x * w / 100.0f + cx;
        out[i].y = points[i].y * w / 100.0f + cy;
    }
    return out;
}

ZEVA_FeaturesI rotateGrid(const ZEVA_FeaturesI& points, float cx, float cy, float angle) {
    const float c = std::cos(angle), s = std::sin(angle);
    ZEVA_FeaturesI out;
    for (int i = 0; i < kFeaturePointCount; ++i) {
        const float dx = points[i].x - cx, dy = points[i].y - cy;
        out[i].x = cx + dx * c - dy * s;
        out[i].y = cy + dx * s + dy * c;
    }
    return out;
}

ZEVA_FeaturesI facePositionToGrid(const TFacePosition& position, const ZEVA_FeaturesI& shape,
                                  GridTransform transform) {
    const float angle = narrow(position.rotation) / -180.0f * 3.1415927f;
    return Transform2(rotateGrid(Transform1(shape, transform), 0.0f, 0.0f, angle), position);
}

int StagesToRun(int requested, int available) {
    if (requested >= 1) return requested < available ? requested : available;
    return available;
}

void TruncateFeatures(const ZEVA_FeaturesI& in, TPoint* out, int count) {
    auto trunc = [](float v) -> int32_t {
        if (!(v == v)) return 0;
        if (v >= 2147483648.0f) return INT32_MAX;
        if (v <= -2147483648.0f) return INT32_MIN;
        return int32_t(v);
    };
    for (int i = 0; i < count && i < kFeaturePointCount; ++i) out[i] = TPoint{trunc(in[i].x), trunc(in[i].y)};
}

// ---------------------------------------------------------------- the search

namespace {

// The start shape of find(): the same three steps as facePositionToGrid, with
// the rotation angle formed in double precision.
void place_start_shape(const TFacePosition& position, const ZEVA_FeaturesI& mean, GridTransform t,
                       ZEVA_FeaturesI& shape) {
    const float theta = narrow(position.rotation / 180.0 * 3.1415927410125732);
    const float c = std::cos(theta), s = std::sin(theta);
    const float w = float(position.width);
    const float cx = float(position.centerX), cy = float(position.centerY);
    for (int i = 0; i < kFeaturePointCount; ++i) {
        const float x = mean[i].x, y = mean[i].y;
        const float x1 = t.scale * (t.cosine * x + t.sine * y) + t.shiftX;
        const float y1 = t.scale * (t.cosine * y - t.sine * x) + t.shiftY;
        const float x2 = x1 * c + y1 * s;
        const float y2 = -x1 * s + y1 * c;
        shape[i].x = x2 * w / 100.0f + cx;
        shape[i].y = y2 * w / 100.0f + cy;
    }
}

// A grey picture as the tree walks read it: picture row y lies at buffer
// row height - 1 - y.
struct GreyPicture {
    const uint8_t* data;
    int64_t step;
    int width;
    int height;

    // Pixel index of a sample coordinate: trunc(v + 0.5), limited to
    // 0..limit-1 (anything below 1 after adding 0.5, NaN included, is 0).
    static int index(float v, int limit) {
        const float u = v + 0.5f;
        if (!(u >= 1.0f)) return 0;
        if (u >= float(limit)) return limit - 1;
        return int(u);
    }
    int at(float x, float y) const {
        const int col = index(x, width);
        const int row = index(y, height);
        return data[int64_t(height - 1 - row) * step + col];
    }
};

// Similarity from the mean shape to the current shape: M(dx, dy) =
// (a*dx - b*dy, b*dx + a*dy).
struct Similarity {
    float a, b;
};

TPointf centroid(const ZEVA_FeaturesI& p) {
    float sx = 0, sy = 0;
    for (int i = 0; i < kFeaturePointCount; ++i) {
        sx += p[i].x;
        sy += p[i].y;
    }
    return TPointf{sx / float(kFeaturePointCount), sy / float(kFeaturePointCount)};
}

Similarity similarity(const ZEVA_FeaturesI& mean, const ZEVA_FeaturesI& current) {
    const TPointf m = centroid(mean), c = centroid(current);
    float S = 0, A = 0, B = 0;
    for (int i = 0; i < kFeaturePointCount; ++i) {
        const float lx = mean[i].x - m.x, ly = mean[i].y - m.y;
        const float ox = current[i].x - c.x, oy = current[i].y - c.y;
        S += lx * lx + ly * ly;
        A += lx * ox + ly * oy;
        B += lx * oy - ly * ox;
    }
    if (S == 0.0f) return Similarity{0.0f, 0.0f};
    return Similarity{A / S, B / S};
}

// The pixel-pair test of a split: true when the walk goes left.
inline bool goes_left(int32_t offsets, int threshold, TPointf p, Similarity M, const GreyPicture& pic) {
    const uint32_t off = uint32_t(offsets);
    const float dx1 = float(int8_t(off)), dy1 = float(int8_t(off >> 8));
    const float dx2 = float(int8_t(off >> 16)), dy2 = float(int8_t(off >> 24));
    const int i1 = pic.at(p.x + (M.a * dx1 - M.b * dy1), p.y + (M.b * dx1 + M.a * dy1));
    const int i2 = pic.at(p.x + (M.a * dx2 - M.b * dy2), p.y + (M.b * dx2 + M.a * dy2));
    return i1 - i2 >= threshold;
}

// Walks the five trees of one point side by side, a level at a time, so that
// the processor waits for their nodes together rather than one after another.
inline void walk_point_flat(const StageWeights& stage, int j, TPointf p, Similarity M, const GreyPicture& pic,
                            uint8_t* codes) {
    const FlatNode* tree[kTreesPerPoint];
    int slot[kTreesPerPoint];
    for (int k = 0; k < kTreesPerPoint; ++k) {
        tree[k] = stage.flat.data() + (size_t(kFeaturePointCount) * k + size_t(j)) * kFlatTreeSlots;
        slot[k] = 0;
    }
    for (int level = 0; level < kMaxTreeDepth; ++level)
        for (int k = 0; k < kTreesPerPoint; ++k) {
            const FlatNode& n = tree[k][slot[k]];
            if (n.leaf < 0) slot[k] = 2 * slot[k] + (goes_left(n.offsets, n.threshold, p, M, pic) ? 1 : 2);
        }
    for (int k = 0; k < kTreesPerPoint; ++k) codes[k] = uint8_t(kLeavesPerTree * k + tree[k][slot[k]].leaf);
}

// The same walks over the node trees, for stages built without a search form.
inline void walk_point_nodes(const StageWeights& stage, int j, TPointf p, Similarity M, const GreyPicture& pic,
                             uint8_t* codes) {
    for (int k = 0; k < kTreesPerPoint; ++k) {
        const DecisionTree* node = &stage.trees[size_t(kFeaturePointCount) * k + j];
        while (!node->IsLeaf())
            node = goes_left(node->offsets, node->threshold, p, M, pic) ? node->left : node->right;
        codes[k] = uint8_t(kLeavesPerTree * k + node->leaf);
    }
}

// acc += row, over the 140 components of a shape increment.
inline void add_row(float* __restrict acc, const float* __restrict row) {
    for (int c = 0; c < kShapeComponents; ++c) acc[c] += row[c];
}

// The rows' cache lines requested ahead of their use.
inline void prefetch_bytes(const void* start, size_t bytes) {
    const char* p = static_cast<const char*>(start);
    for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(p + b);
    __builtin_prefetch(p + bytes - 1);
}

// Rows are added this many points after their walks, so that their
// prefetches have landed by then.
constexpr int kAddLag = 3;

// The rows of the stage's outcomes: quantised rows de-quantised as they are
// added, or float rows when the stage has them. Both give the same sums.
struct QuantisedRowsOf {
    const WeightRows& rows;
    AddWeightRowFn add;
    AddWeightRowsFn addMany;  // or null
    const void* row(int j, int code) const { return rows.row(j, code); }
    static constexpr size_t kBytes = kWeightRowBytes;
    // The rows of point j's trees, in order.
    void add_point(float* acc, int j, const uint8_t* codes) const {
        const int8_t* of[kTreesPerPoint];
        for (int k = 0; k < kTreesPerPoint; ++k) of[k] = rows.row(j, codes[k]);
        if (addMany) return addMany(acc, of, kTreesPerPoint);
        for (int k = 0; k < kTreesPerPoint; ++k) add(acc, of[k]);
    }
};
struct FloatRowsOf {
    const WeightsC& rows;
    const void* row(int j, int code) const { return rows.row(j, code); }
    static constexpr size_t kBytes = kShapeComponents * sizeof(float);
    void add_point(float* acc, int j, const uint8_t* codes) const {
        for (int k = 0; k < kTreesPerPoint; ++k) add_row(acc, rows.row(j, codes[k]));
    }
};

template <class Rows>
void run_stage(const StageWeights& stage, const Rows& rows, const ZEVA_FeaturesI& mean, const GreyPicture& pic,
               ZEVA_FeaturesI& shape) {
    const Similarity M = similarity(mean, shape);

    // All walks of the stage use the shape as it was at its start; the rows
    // are summed point by point, tree by tree, in order.
    uint8_t codes[kTreesPerStage];
    alignas(32) float d[kWeightRowBytes] = {};  // the padding of a quantised row adds zeros past 140
    auto add_point = [&](int j) { rows.add_point(d, j, codes + j * kTreesPerPoint); };
    const bool flat = stage.flat.size() == size_t(kTreesPerStage) * kFlatTreeSlots;
    const WalkPicture wide{pic.data, pic.step, pic.width, pic.height};
    if (flat && wide_walks_available(wide)) {
        // every walk at once, then the rows in the same order as below
        const bool top = stage.top.size() == size_t(kTopSlots) * kTopRun;
        walk_stage_wide(stage.flat.data(), top ? stage.top.data() : nullptr, shape, M.a, M.b, wide, codes);
        for (int j = 0; j < kFeaturePointCount; ++j) {
            for (int k = 0; k < kTreesPerPoint; ++k)
                prefetch_bytes(rows.row(j, codes[j * kTreesPerPoint + k]), Rows::kBytes);
            if (j >= kAddLag) add_point(j - kAddLag);
        }
    } else {
        for (int j = 0; j < kFeaturePointCount; ++j) {
            uint8_t* own = codes + j * kTreesPerPoint;
            if (flat)
                walk_point_flat(stage, j, shape[j], M, pic, own);
            else
                walk_point_nodes(stage, j, shape[j], M, pic, own);
            for (int k = 0; k < kTreesPerPoint; ++k) prefetch_bytes(rows.row(j, own[k]), Rows::kBytes);
            if (j >= kAddLag) add_point(j - kAddLag);
        }
    }
    for (int j = kFeaturePointCount - kAddLag; j < kFeaturePointCount; ++j) add_point(j);

    for (int i = 0; i < kFeaturePointCount; ++i) {
        const float ux = d[2 * i], uy = d[2 * i + 1];
        shape[i].x += M.a * ux - M.b * uy;
        shape[i].y += M.b * ux + M.a * uy;
    }
}

void run_stage(const StageWeights& stage, AddWeightRowFn add, const ZEVA_FeaturesI& mean, const GreyPicture& pic,
               ZEVA_FeaturesI& shape) {
    if (stage.weights)
        run_stage(stage, FloatRowsOf{*stage.weights}, mean, pic, shape);
    else if (stage.rows)
        run_stage(stage, QuantisedRowsOf{*stage.rows, add, add == AddWeightRowAVX512() ? AddWeightRowsAVX512() : nullptr},
                  mean, pic, shape);
}

}  // namespace

int FacialFeatureDetector::find(TIppiImage* image, const TFacePosition& position, ZEVA_FeaturesI& shape,
                                int stages, const WheightsAndTransform& model, const ZEVA_FeaturesI& mean) {
    // The search never reads a buffer that holds no picture.
    if (image == nullptr || !image->HasPixels() || image->mode != TIM_GRAY_8U) return ZEVA_E_BAD_ARGUMENT;
    image_ = image;
    const GreyPicture pic{image->data, image->step, image->width, image->height};

    const int count = StagesToRun(stages, int(model.stages.size()));
    place_start_shape(position, mean, model.transform, shape);
    const AddWeightRowFn add = AddWeightRowKernel();
    for (int s = 0; s < count; ++s) run_stage(model.stages[s], add, mean, pic, shape);
    return ZEVA_SUCCESS;
}

int FacialFeatureDetector::find(TIppiImage* image, const TFacePosition& position, ZEVA_FeaturesI& shape,
                                int stages) {
    EnsureFeatureModel();
    return find(image, position, shape, stages, WA, mean_shape);
}

// ---------------------------------------------------------------- internal entry points

extern "C" int ZEVAI_DetectFacialFeaturesInRegion(TIppiImage* image, TFacePosition* position,
                                                  ZEVA_FeaturesI* shape, int stages) {
    if (position == nullptr || shape == nullptr) return ZEVA_E_BAD_ARGUMENT;
    FacialFeatureDetector detector;
    return detector.find(image, *position, *shape, stages);
}

extern "C" int ZEVAI_DetectFacialFeaturesInRegionEx(TIppiImage* image, TFacePosition* position,
                                                    ZEVA_FeaturesI* shape, int, int, int*, int, bool, bool, bool,
                                                    bool) {
    return ZEVAI_DetectFacialFeaturesInRegion(image, position, shape, -1);
}
