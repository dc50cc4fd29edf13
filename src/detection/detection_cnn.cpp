// The detector's forward pass: first layer on the canvas bytes, two
// rectified poolings around the second layer, three inception blocks and
// the three decoding heads.
#include "detection/detection_cnn.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "detection/cnn_kernels.h"
#include "detection/rectified_pool.h"
#include "detection/tensor_store.h"
#include "imaging/cpu_features.h"
#include "pool/parallel_for.h"
#include "pool/thread_scratch.h"

namespace {

const CNN_Weights& layer(const DetectionLayers& layers, const std::string& name) {
    auto it = layers.find(name);
    if (it == layers.end() || it->second == nullptr) network_failure("layer missing in the detection model");
    return *it->second;
}

// Head geometry on the 1024 reference canvas.
constexpr int kGrid[3] = {32, 16, 8};
constexpr int kAnchors[3] = {21, 1, 1};
constexpr int kPriorOffset[3] = {0, 21504, 21760};

Tensor3 conv(const CNN_Weights& l, const Tensor3& t, int mode) {
    return mode == 3 ? l.convolve<Tensor3, float, 3>(t.data.data(), t.width, t.height, t.width * t.depth, &t.valid)
                     : l.convolve<Tensor3, float, 1>(t.data.data(), t.width, t.height, t.width * t.depth, &t.valid);
}

Tensor3 conv_stride2_128(const CNN_Weights& l, const Tensor3& t) {
    return l.convolve_byZ_byline<3, 2, 128, 3>(t.data.data(), t.width, t.height, t.width * t.depth, &t.valid);
}

}  // namespace

namespace {

// The rectified pooling of output row oy, four input channels c..c+3 at a
// time (SSE2): per channel the column-wise largest and smallest of the
// window's rows, then the stride-2 windows along them, four positions of
// four channels transposed into four runs of the interleaved output.
struct RectifiedPoolRow {
    const Tensor3& in;
    Tensor3& out;
    std::vector<float> buf;  // per channel of a quad: hi and lo, each w + 8 floats

    RectifiedPoolRow(const Tensor3& i, Tensor3& o) : in(i), out(o), buf(size_t(8) * (i.width + 8)) {}

    // hi/lo of channel c over rows r0..r1 into h and l, which hold one
    // float before the row (a copy of the first column) and three after it.
    void columns(int c, int r0, int r1, float* h, float* l) const {
        const int w = in.width;
        const float* p = in.data.data() + (size_t(c) * in.height + r0) * w;
        int x = 0;
        for (; x + 4 <= w; x += 4) {
            __m128 hi = _mm_loadu_ps(p + x), lo = hi;
            for (int r = 1; r <= r1 - r0; ++r) {
                const __m128 v = _mm_loadu_ps(p + size_t(r) * w + x);
                hi = _mm_max_ps(hi, v);
                lo = _mm_min_ps(lo, v);
            }
            _mm_storeu_ps(h + 1 + x, hi);
            _mm_storeu_ps(l + 1 + x, lo);
        }
        for (; x < w; ++x) {
            float hi = p[x], lo = hi;
            for (int r = 1; r <= r1 - r0; ++r) {
                hi = std::max(hi, p[size_t(r) * w + x]);
                lo = std::min(lo, p[size_t(r) * w + x]);
            }
            h[1 + x] = hi;
            l[1 + x] = lo;
        }
        // the window of column 0 is columns 0 and 1: column "-1" repeats column 0
        h[0] = h[1];
        l[0] = l[1];
        for (int k = 1; k <= 3; ++k) h[w + k] = h[w], l[w + k] = l[w];
    }

    // Window ox reads h[2 ox .. 2 ox + 2] (the padded columns 2 ox - 1 .. 2 ox + 1).
    static float window_max(const float* h, int ox) { return std::max(std::max(h[2 * ox], h[2 * ox + 1]), h[2 * ox + 2]); }
    static float window_min(const float* l, int ox) { return std::min(std::min(l[2 * ox], l[2 * ox + 1]), l[2 * ox + 2]); }

    // Largest of four windows ox..ox+3 from padded columns (2 ox .. 2 ox + 8).
    static __m128 windows4(const float* h, int ox, bool largest) {
        const __m128 a = _mm_loadu_ps(h + 2 * ox), b = _mm_loadu_ps(h + 2 * ox + 4);
        const __m128 a1 = _mm_loadu_ps(h + 2 * ox + 2), b1 = _mm_loadu_ps(h + 2 * ox + 6);
        const __m128 even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));    // 2ox, 2ox+2, ...
        const __m128 odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));     // 2ox+1, ...
        const __m128 next = _mm_shuffle_ps(a1, b1, _MM_SHUFFLE(2, 0, 2, 0));  // 2ox+2, ...
        return largest ? _mm_max_ps(_mm_max_ps(even, odd), next) : _mm_min_ps(_mm_min_ps(even, odd), next);
    }

    void row(int oy) {
        const int D = in.depth, w = in.width, w2 = out.width;
        const int r0 = std::max(0, 2 * oy - 1), r1 = 2 * oy + 1;
        float* o = out.data.data() + size_t(oy) * w2 * 2 * D;
        const size_t stride = size_t(w) + 8;
        const __m128 zero = _mm_setzero_ps();
        int c = 0;
        for (; c + 4 <= D; c += 4) {
            for (int k = 0; k < 4; ++k) columns(c + k, r0, r1, &buf[(2 * k) * stride], &buf[(2 * k + 1) * stride]);
            int ox = 0;
            for (; ox + 4 <= w2; ox += 4) {
                __m128 hi[4], lo[4];
                for (int k = 0; k < 4; ++k) {
                    hi[k] = _mm_max_ps(windows4(&buf[(2 * k) * stride], ox, true), zero);
                    lo[k] = _mm_max_ps(_mm_sub_ps(zero, windows4(&buf[(2 * k + 1) * stride], ox, false)), zero);
                }
                _MM_TRANSPOSE4_PS(hi[0], hi[1], hi[2], hi[3]);
                _MM_TRANSPOSE4_PS(lo[0], lo[1], lo[2], lo[3]);
                for (int j = 0; j < 4; ++j) {
                    _mm_storeu_ps(o + size_t(ox + j) * 2 * D + c, hi[j]);
                    _mm_storeu_ps(o + size_t(ox + j) * 2 * D + D + c, lo[j]);
                }
            }
            for (; ox < w2; ++ox)
                for (int k = 0; k < 4; ++k) store(o, ox, c + k, &buf[(2 * k) * stride], &buf[(2 * k + 1) * stride]);
        }
        for (; c < D; ++c) {
            columns(c, r0, r1, &buf[0], &buf[stride]);
            for (int ox = 0; ox < w2; ++ox) store(o, ox, c, &buf[0], &buf[stride]);
        }
    }

    void store(float* o, int ox, int c, const float* h, const float* l) const {
        const int D = in.depth;
        const float mx = window_max(h, ox), mn = window_min(l, ox);
        o[size_t(ox) * 2 * D + c] = mx > 0.f ? mx : 0.f;
        o[size_t(ox) * 2 * D + D + c] = -mn > 0.f ? -mn : 0.f;
    }
};

}  // namespace

namespace {

// The same pooling of an interleaved tensor, for output row oy. The row
// buffers come from the thread's scratch, which pool workers make ready as
// they start: a fresh buffer here cost the first pass on many threads a
// page fault per page.
struct InterleavedPoolRow {
    const Tensor3& in;
    Tensor3& out;
    float* hi;
    float* lo;

    InterleavedPoolRow(const Tensor3& i, Tensor3& o)
        : in(i),
          out(o),
          hi(thread_scratch_floats(rectified_pool_scratch_floats(i.width, i.depth))),
          lo(hi + size_t(i.width + 1) * i.depth) {}

    void row(int oy) {
        const size_t n = size_t(in.width) * in.depth;
        const float* at = in.data.data() + size_t(2 * oy) * n;
        rectified_pool_row(oy > 0 ? at - n : at, at, at + n, in.width, in.depth, out.width, hi, lo,
                           out.data.data() + size_t(oy) * out.width * out.depth);
    }
};

// Bands of output rows as pool tasks, each with its own row buffers.
template <class Row>
void pool_rows_in_bands(const Tensor3& in, Tensor3& out) {
    struct _TaskRunner_ : mt_Task {
        const Tensor3& in;
        Tensor3& out;
        int band;
        _TaskRunner_(const Tensor3& i, Tensor3& o, int b) : in(i), out(o), band(b) {}
        void run(int t) override {
            Row pool(in, out);
            for (int oy = t * band, end = std::min(out.height, oy + band); oy < end; ++oy) pool.row(oy);
        }
    };
    const int band = std::max(1, out.height / 32);
    _TaskRunner_ runner(in, out, band);
    runner.execute(0, (out.height + band - 1) / band);
}

}  // namespace

Tensor3 max_pool_layer_3x3_s2_with_CReLU(const Tensor3& in) {
    if (in.width % 2 || in.height % 2) network_failure("max_pool_layer_3x3_s2_with_CReLU: size should not be odd");
    const int D = in.depth, w = in.width, h = in.height, w2 = w / 2, h2 = h / 2;
    PointT<int> v{in.valid.x > 0 ? std::min((in.valid.x - 1) / 2 + 1, w2) : 0,
                  in.valid.y > 0 ? std::min((in.valid.y - 1) / 2 + 1, h2) : 0};
    Tensor3 out = stored_tensor_for_overwrite(2 * D, w2, h2, 1, v);  // every value is written
    if (in.layout == 0)
        pool_rows_in_bands<RectifiedPoolRow>(in, out);
    else
        pool_rows_in_bands<InterleavedPoolRow>(in, out);
    return out;
}

namespace {

// m = std::max(m, v) on four lanes: maxps returns its second operand when
// the two are equal or one is not a number, as std::max keeps its first.
inline __m128 keep_larger(__m128 m, __m128 v) { return _mm_max_ps(v, m); }

// h[i] = the largest of p[i - D], p[i] and p[i + D] that lie in the row of
// n floats (in that order of comparison: p[i], then left, then right).
void row_max3(const float* p, int n, int D, float* h) {
    int i = 0;
    for (; i < D && i < n; ++i) h[i] = i + D < n ? std::max(p[i], p[i + D]) : p[i];
    for (; i + 4 <= n - D; i += 4)
        _mm_storeu_ps(h + i, keep_larger(keep_larger(_mm_loadu_ps(p + i), _mm_loadu_ps(p + i - D)),
                                         _mm_loadu_ps(p + i + D)));
    for (; i < n; ++i) {
        float m = std::max(p[i], p[i - D]);
        if (i + D < n) m = std::max(m, p[i + D]);
        h[i] = m;
    }
}

// The same sixteen values a vector (maxps keeps its second operand as
// above; the masked form: GCC 12 warns about the plain one's undefined
// source).
__attribute__((target("avx512f"))) inline __m512 keep_larger16(__m512 m, __m512 v) {
    return _mm512_maskz_max_ps(0xFFFF, v, m);
}

__attribute__((target("avx512f"))) void row_max3_wide(const float* p, int n, int D, float* h) {
    int i = 0;
    for (; i < D && i < n; ++i) h[i] = i + D < n ? std::max(p[i], p[i + D]) : p[i];
    for (; i + 16 <= n - D; i += 16)
        _mm512_storeu_ps(h + i, keep_larger16(keep_larger16(_mm512_loadu_ps(p + i), _mm512_loadu_ps(p + i - D)),
                                              _mm512_loadu_ps(p + i + D)));
    for (; i < n; ++i) {
        float m = std::max(p[i], p[i - D]);
        if (i + D < n) m = std::max(m, p[i + D]);
        h[i] = m;
    }
}

// o[i] = the largest of c[i], a[i] and b[i], in that order of comparison.
__attribute__((target("avx512f"))) void column_max3_wide(const float* c, const float* a, const float* b, int n,
                                                         float* o) {
    int i = 0;
    for (; i + 16 <= n; i += 16)
        _mm512_storeu_ps(o + i, keep_larger16(keep_larger16(_mm512_loadu_ps(c + i), _mm512_loadu_ps(a + i)),
                                              _mm512_loadu_ps(b + i)));
    for (; i < n; ++i) o[i] = std::max(std::max(c[i], a[i]), b[i]);
}

void column_max3(const float* c, const float* a, const float* b, int n, float* o) {
    int i = 0;
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(o + i, keep_larger(keep_larger(_mm_loadu_ps(c + i), _mm_loadu_ps(a + i)), _mm_loadu_ps(b + i)));
    for (; i < n; ++i) o[i] = std::max(std::max(c[i], a[i]), b[i]);
}

}  // namespace

Tensor3 max_pool_3x3_s1(const Tensor3& in) {
    // Along each row, then across rows: three rows of the first pass are
    // kept, the one above, the row itself and the one below.
    const int D = in.depth, w = in.width, h = in.height;
    Tensor3 out = stored_tensor_for_overwrite(D, w, h, in.layout, in.valid);  // every value is written
    const int n = w * D;
    // The thread's scratch: inception branches run this on pool workers,
    // and a fresh buffer each call cost page faults in every pass.
    float* const ring = thread_scratch_floats(size_t(3) * n);
    auto rowmax = [&](int y) { return ring + size_t(y % 3) * n; };
    const bool wide = cpu::has(cpu::kAVX512F);
    auto along = wide ? row_max3_wide : row_max3;
    auto across = wide ? column_max3_wide : column_max3;
    if (h > 0) along(in.data.data(), n, D, rowmax(0));
    for (int y = 0; y < h; ++y) {
        if (y + 1 < h) along(in.data.data() + size_t(y + 1) * n, n, D, rowmax(y + 1));
        const float* c = rowmax(y);
        const float* a = y > 0 ? rowmax(y - 1) : c;
        const float* b = y + 1 < h ? rowmax(y + 1) : c;
        across(c, a, b, n, out.data.data() + size_t(y) * n);
    }
    return out;
}

void inception_zxy(Tensor3& t, const CNN_Weights* const w[7]) {
    Tensor3 branch[4];
    struct _TaskRunner_ : mt_Task {
        const Tensor3& t;
        const CNN_Weights* const* w;
        Tensor3* branch;
        _TaskRunner_(const Tensor3& tt, const CNN_Weights* const* ww, Tensor3* b) : t(tt), w(ww), branch(b) {}
        void run(int i) override {
            switch (i) {
                case 0:
                    branch[0] = conv(*w[0], t, 3);
                    break;
                case 1: {
                    Tensor3 a = conv(*w[4], t, 3);
                    Tensor3 b = conv(*w[5], a, 3);
                    recycle(a);
                    branch[3] = conv(*w[6], b, 3);
                    recycle(b);
                    break;
                }
                case 2: {
                    Tensor3 pooled = max_pool_3x3_s1(t);
                    branch[1] = conv(*w[1], pooled, 3);
                    recycle(pooled);
                    break;
                }
                case 3: {
                    Tensor3 reduced = conv(*w[2], t, 3);
                    branch[2] = conv(*w[3], reduced, 3);
                    recycle(reduced);
                    break;
                }
            }
        }
    } runner(t, w, branch);
    runner.execute(0, 4);

    for (const Tensor3& b : branch)
        if (b.width != branch[0].width || b.height != branch[0].height) network_failure("err w/h in concat_tensors_Z");
    const int D = branch[0].depth + branch[1].depth + branch[2].depth + branch[3].depth;
    if (D != t.depth || branch[0].width != t.width || branch[0].height != t.height)
        network_failure("err w/h in concat_tensors_Z");
    t.valid = branch[0].valid;
    for (size_t p = 0, n = size_t(t.width) * t.height; p < n; ++p) {
        float* o = t.data.data() + p * D;
        for (const Tensor3& b : branch) {
            std::copy_n(b.data.data() + p * b.depth, b.depth, o);
            o += b.depth;
        }
    }
    for (Tensor3& b : branch) recycle(b);
}

void multiboxLayer(const Tensor3& t, int k, std::vector<FaceRect>& out, const DetectionLayers& layers,
                   const CNN_Weights* boxes, std::vector<int>* priorRows) {
    if (k < 0 || k > 2) network_failure("network is for 3 loc/conf layers");
    static const char* const locName[3] = {"multilbox.loc_layers.0", "multilbox.loc_layers.1",
                                           "multilbox.loc_layers.2"};
    static const char* const confName[3] = {"multilbox.conf_layers.0", "multilbox.conf_layers.1",
                                            "multilbox.conf_layers.2"};
    const CNN_Weights& locL = layer(layers, locName[k]);
    const CNN_Weights& confL = layer(layers, confName[k]);
    const int G = kGrid[k], A = kAnchors[k];
    // Head 0 (84 and 42 channels) runs both layers as one where the engine
    // allows: eight blocks of 16 channels instead of six and three.
    Tensor3 both, loc, conf;
    if (k == 0 && locL.count_out == 4 * A && confL.count_out == 2 * A && locL.kw == 3 && locL.depth_in == 128)
        both = convolve_joined(locL, confL, t.data.data(), t.width, t.height, t.width * t.depth, &t.valid);
    if (both.data.empty()) {
        if (k == 0) {
            loc = locL.convolve_byZ_byline<3, 1, 128, 1>(t.data.data(), t.width, t.height, t.width * t.depth,
                                                         &t.valid);
            conf = confL.convolve_byZ_byline<3, 1, 128, 1>(t.data.data(), t.width, t.height, t.width * t.depth,
                                                           &t.valid);
        } else {
            loc = conv(locL, t, 1);
            conf = conv(confL, t, 1);
        }
        // Both outputs must hold A anchors a position, and the grid must fit
        // the prior table.
        if (loc.depth != 4 * A || conf.depth != 2 * A || loc.width != conf.width || loc.height != conf.height)
            network_failure("network is for 3 loc/conf layers");
    }
    // Offsets and scores of position p: locAt + p * locStep, confAt + p * confStep.
    const Tensor3& shape = both.data.empty() ? loc : both;
    const float* locAt = both.data.empty() ? loc.data.data() : both.data.data();
    const float* confAt = both.data.empty() ? conf.data.data() : both.data.data() + 4 * A;
    const size_t locStep = both.data.empty() ? size_t(4) * A : size_t(both.depth);
    const size_t confStep = both.data.empty() ? size_t(2) * A : size_t(both.depth);
    const int64_t tableRows = boxes ? int64_t(boxes->kh) : 0;
    const int rows = std::min(shape.valid.y, G), cols = std::min(shape.valid.x, G);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const size_t p = size_t(y) * shape.width + x;
            for (int j = 0; j < A; ++j) {
                const float c0 = confAt[p * confStep + 2 * j], c1 = confAt[p * confStep + 2 * j + 1];
                const float m = std::max(c0, c1);
                const float e0 = std::exp(c0 - m), e1 = std::exp(c1 - m);
                const float score = e1 / (e0 + e1);
                if (!(score > kDetectionScoreFloor)) continue;
                const int64_t r = kPriorOffset[k] + (int64_t(y) * G + x) * A + j;
                if (r >= tableRows || boxes->kw < 4) continue;
                const float* prior = boxes->weights + r * boxes->kw;
                const float pcx = prior[0], pcy = prior[1], pw = prior[2], ph = prior[3];
                const float* d = locAt + p * locStep + 4 * j;
                const float cx = d[0] * 0.1f * pw + pcx, cy = d[1] * 0.1f * ph + pcy;
                const float sw = pw * std::exp(d[2] * 0.2f), sh = ph * std::exp(d[3] * 0.2f);
                out.push_back(FaceRect{cx - sw * 0.5f, cy - sh * 0.5f, cx + sw * 0.5f, cy + sh * 0.5f, score});
                if (priorRows) priorRows->push_back(int(r));
            }
        }
    recycle(both);
    recycle(loc);
    recycle(conf);
}

std::vector<size_t> detection_storage_sizes(const DetectionLayers& layers, int side) {
    const size_t c = size_t(side > 0 ? side : 0);
    std::vector<size_t> sizes{c * c * 3};
    auto c1 = layers.find("conv1"), c2 = layers.find("conv2");
    if (c1 == layers.end() || !c1->second || c2 == layers.end() || !c2->second) return sizes;
    const size_t first = size_t(std::max(c1->second->count_out, 0)), second = size_t(std::max(c2->second->count_out, 0));
    // (the first layer's own map is never held whole: it goes through
    // the pooling row by row)
    sizes.push_back(2 * first * (c / 8) * (c / 8) * sizeof(float));    // stride 4, rectified pooling, stride 2
    sizes.push_back(second * (c / 16) * (c / 16) * sizeof(float));     // stride 2
    return sizes;
}

std::vector<size_t> detection_map_floats(const DetectionLayers& layers, int side) {
    // Layers whose outputs are counted, with the grid's divisor: the blocks
    // work at side / 32 (strides 4, 2, 2 and 2 before them).
    static const struct {
        const char* name;
        int divisor;
    } kMaps[] = {
        {"inception1.conv1", 1}, {"inception1.conv2", 1},        {"inception1.conv3", 1},
        {"inception1.conv4", 1}, {"inception1.conv5", 1},        {"inception1.conv6", 1},
        {"inception1.conv7", 1}, {"conv3_1", 1},                 {"conv3_2", 2},
        {"conv4_1", 2},          {"conv4_2", 4},                 {"multilbox.loc_layers.0", 1},
        {"multilbox.conf_layers.0", 1},
    };
    const size_t grid = size_t(side > 0 ? side : 0) / 32;
    std::vector<size_t> floats;
    for (const auto& m : kMaps) {
        auto it = layers.find(m.name);
        if (it == layers.end() || !it->second) return {};
        const size_t g = grid / size_t(m.divisor);
        if (floats.empty()) floats.push_back(size_t(std::max(it->second->depth_in, 0)) * g * g);  // pooled input
        floats.push_back(size_t(std::max(it->second->count_out, 0)) * g * g);
    }
    if (cnn_kernels::ops().lanes_positions) {  // the first head's two layers run as one (multiboxLayer)
        const size_t conf = floats.back();
        floats.pop_back();
        floats.back() += conf;
    }
    // Inputs copied with a border for the layer's window (the kernels pad
    // maps of up to 32 columns) while the first head and the layers after
    // the blocks run side by side, with the grid's divisor of the input.
    static const struct {
        const char* name;
        int divisor;
    } kPadded[] = {{"multilbox.loc_layers.0", 1}, {"conv3_2", 1}, {"multilbox.loc_layers.1", 2}, {"conv4_2", 2}};
    for (const auto& m : kPadded) {
        auto it = layers.find(m.name);
        if (it == layers.end() || !it->second) return {};
        const size_t side = grid / size_t(m.divisor) + size_t(std::max(it->second->kw - 1, 0));
        floats.push_back(size_t(std::max(it->second->depth_in, 0)) * side * side);
    }
    return floats;
}

std::vector<FaceRect> runDetectionCNN(const ImageBuff<unsigned char, 3>& canvas, const DetectionLayers& layers,
                                      const CNN_Weights* boxes, PointT<int> valid, std::vector<int>* priorRows) {
    std::vector<FaceRect> result;
    if (canvas.width <= 0 || canvas.height <= 0 || canvas.stride < 3 * canvas.width ||
        canvas.pixels.size() < size_t(canvas.stride) * canvas.height || boxes == nullptr)
        return result;

    // Each finished tensor's storage goes back to the store for the next.
    // The first two layers write their channels interleaved: the lanes form
    // stores whole vectors, and the poolings read them as vectors.
    // The first layer hands its rows straight to the pooling after it.
    Tensor3 p1 = layer(layers, "conv1").layer_on_tensor_pooled<7, 4>(canvas.pixels.data(), canvas.width,
                                                                     canvas.height, canvas.stride, &valid);
    Tensor3 c2 = layer(layers, "conv2").convolve_byZ_byline<5, 2, 48, 1>(p1.data.data(), p1.width, p1.height,
                                                                         p1.width * p1.depth, &p1.valid);
    recycle(p1);
    Tensor3 t = max_pool_layer_3x3_s2_with_CReLU(c2);
    recycle(c2);
    for (int b = 1; b <= 3; ++b) {
        const CNN_Weights* w[7];
        for (int i = 0; i < 7; ++i) {
            const char name[] = {'i', 'n', 'c', 'e', 'p', 't', 'i', 'o', 'n', char('0' + b), '.', 'c', 'o', 'n', 'v',
                                 char('1' + i), 0};
            w[i] = &layer(layers, name);
        }
        inception_zxy(t, w);
    }

    const int larger = std::max(canvas.width, canvas.height);
    result.reserve(256);
    std::vector<FaceRect> second;
    second.reserve(32);
    std::vector<int> secondRows;
    std::vector<int>* rowsOf[2] = {priorRows, priorRows ? &secondRows : nullptr};
    struct _TaskRunner_ : mt_Task {
        const Tensor3& t;
        const DetectionLayers& layers;
        const CNN_Weights* boxes;
        int larger;
        std::vector<FaceRect>& first;
        std::vector<FaceRect>& second;
        std::vector<int>** rows;
        _TaskRunner_(const Tensor3& tt, const DetectionLayers& l, const CNN_Weights* b, int lg,
                     std::vector<FaceRect>& f, std::vector<FaceRect>& s, std::vector<int>** r)
            : t(tt), layers(l), boxes(b), larger(lg), first(f), second(s), rows(r) {}
        void run(int i) override {
            if (i == 0) {
                multiboxLayer(t, 0, first, layers, boxes, rows[0]);
                return;
            }
            Tensor3 c31 = conv(layer(layers, "conv3_1"), t, 3);
            Tensor3 c3 = conv_stride2_128(layer(layers, "conv3_2"), c31);
            recycle(c31);
            multiboxLayer(c3, 1, second, layers, boxes, rows[1]);
            if (larger > 256) {
                Tensor3 c41 = conv(layer(layers, "conv4_1"), c3, 3);
                Tensor3 c4 = conv_stride2_128(layer(layers, "conv4_2"), c41);
                recycle(c41);
                multiboxLayer(c4, 2, second, layers, boxes, rows[1]);
                recycle(c4);
            }
            recycle(c3);
        }
    } runner(t, layers, boxes, larger, result, second, rowsOf);
    runner.execute(0, larger > 128 ? 2 : 1);
    recycle(t);
    result.insert(result.end(), second.begin(), second.end());
    if (priorRows) priorRows->insert(priorRows->end(), secondRows.begin(), secondRows.end());
    return result;
}
