#include "recognition/recognition_blocked_pass.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <emmintrin.h>

#include "pool/never_destroyed.h"
#include "pool/page_memory.h"
#include "pool/parallel_for.h"
#include "pool/resettable_once.h"
#include "pool/thread_store.h"
#include "recognition/recognition_kernels.h"
#include "recognition/recognition_weights.h"
#include "recognition/recognition_winograd.h"

namespace {

namespace rk = recognition_kernels;

int round_up(int v, int a) { return (v + a - 1) / a * a; }

// Channels of W x H values inside a zero border of `pad`, rows Wp = W +
// 2 pad long, planes `plane` floats apart.
struct Planes {
    float* data;
    int channels, W, H, pad;
    ptrdiff_t plane;
    int Wp() const { return W + 2 * pad; }
};

// A layer computes output position (x, y) at run index y * Wp + x, for
// every index up to the last valid one rounded up to whole blocks; the
// indices at the ends of rows are wasted work that keeps the runs long.
int run_length(int W, int H, int Wp) { return round_up((H - 1) * Wp + W, rk::kBlockRunAlign); }

// Plane stride of a layer's input: room for the taps of the last block,
// wherever a band of rows starts.
ptrdiff_t input_plane(int W, int H, int K) {
    const int Wp = W + 2 * (K / 2), Hp = H + 2 * (K / 2);
    return std::max<ptrdiff_t>(ptrdiff_t(Wp) * Hp,
                               run_length(W, H, Wp) + rk::kBlockRunAlign + ptrdiff_t(K - 1) * (Wp + 1));
}

// Two buffers per thread, reused from call to call. A thread that starts a
// second pass while its first waits inside a parallel loop (the pool lets
// a waiting thread help with other work) takes the next set of its own,
// kept as well: fresh buffers for every such pass would cost their page
// faults each time.
struct Scratch {
    page_memory::Vector<float> a, b, weights, bias;
    recognition_winograd::Buffers tiles;
    bool busy = false;
};

class ScratchLease {
public:
    ScratchLease() {
        static zeva::ThreadLocal<std::vector<std::unique_ptr<Scratch>>> thread;
        std::vector<std::unique_ptr<Scratch>>& sets = thread.get();
        size_t i = 0;
        while (i < sets.size() && sets[i]->busy) ++i;
        if (i == sets.size()) sets.push_back(std::make_unique<Scratch>());
        s_ = sets[i].get();  // stays put while the list grows
        s_->busy = true;
    }
    ~ScratchLease() { s_->busy = false; }
    Scratch& operator*() { return *s_; }

private:
    Scratch* s_;
};

float* grown(page_memory::Vector<float>& v, size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

// Zeros around the inside of every plane of `p` (its border and the slack
// after the last row), which the layers never write.
void zero_borders(const Planes& p) {
    const int Wp = p.Wp();
    for (int c = 0; c < p.channels; ++c) {
        float* d = p.data + c * p.plane;
        std::fill(d, d + ptrdiff_t(p.pad) * Wp + p.pad, 0.f);
        for (int y = p.pad; y < p.pad + p.H; ++y) {
            float* r = d + ptrdiff_t(y) * Wp;
            std::fill(r + p.pad + p.W, r + Wp + p.pad, 0.f);  // right border and the next row's left one
        }
        std::fill(d + ptrdiff_t(p.pad + p.H) * Wp, d + p.plane, 0.f);
    }
}

// A thread's room for one band of a layer's sums.
float* band_area(size_t floats) {
    static zeva::ThreadLocal<page_memory::Vector<float>> mine;
    page_memory::Vector<float>& area = mine.get();
    if (area.size() < floats) area.resize(floats);
    return area.data();
}

// d[x] = max(max(r0[2x], r0[2x + 1]), max(r1[2x], r1[2x + 1])) for x < n,
// r1 = r0 + Wp, with std::max's choice between equal values (b only where
// a < b), four values at a time.
void pool_rows(const float* r0, int Wp, int n, float* d) {
    const float* r1 = r0 + Wp;
    const auto max_of = [](__m128 a, __m128 b) { return _mm_max_ps(b, a); };
    int x = 0;
    for (; x + 4 <= n; x += 4) {
        const __m128 a0 = _mm_loadu_ps(r0 + 2 * x), a1 = _mm_loadu_ps(r0 + 2 * x + 4);
        const __m128 b0 = _mm_loadu_ps(r1 + 2 * x), b1 = _mm_loadu_ps(r1 + 2 * x + 4);
        const __m128 top =
            max_of(_mm_shuffle_ps(a0, a1, _MM_SHUFFLE(2, 0, 2, 0)), _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(3, 1, 3, 1)));
        const __m128 bottom =
            max_of(_mm_shuffle_ps(b0, b1, _MM_SHUFFLE(2, 0, 2, 0)), _mm_shuffle_ps(b0, b1, _MM_SHUFFLE(3, 1, 3, 1)));
        _mm_storeu_ps(d + x, max_of(top, bottom));
    }
    for (; x < n; ++x) d[x] = std::max(std::max(r0[2 * x], r0[2 * x + 1]), std::max(r1[2 * x], r1[2 * x + 1]));
}

// One convolution layer and its max-feature-map step of `ways`, the maps
// placed into the inside of `next` (2 x 2 max-pooled with `pool`). Tasks:
// a group of eight weight rows by a band of output rows, computed as one
// run (row length Wp, the positions at the row ends wasted) and placed.
struct ConvTask : mt_Task {
    const Planes& in;
    const CNN_Weights& layer;
    const float* packed;  // pack_block_weights order
    const float* bias8;
    int ways, bandRows, bands;
    const Planes& next;
    bool pool;
    ConvTask(const Planes& i, const CNN_Weights& l, const float* pw, const float* b8, int w, const Planes& n, bool p)
        : in(i), layer(l), packed(pw), bias8(b8), ways(w), next(n), pool(p) {
        // About 384 positions a band, an even count of rows when pooling.
        bandRows = std::max(1, std::min(in.H, 384 / in.Wp()));
        if (pool) bandRows = std::max(2, bandRows & ~1);
        bands = (in.H + bandRows - 1) / bandRows;
    }
    void run(int index) override {
        const int groups = layer.count_out / 8, group = index % groups, band = index / groups;
        const int y0 = band * bandRows, rows = std::min(bandRows, in.H - y0);
        const int Wp = in.Wp(), K = layer.kw, taps = K * K, perGroup = 8 / ways;
        const int n = round_up((rows - 1) * Wp + in.W, rk::kBlockRunAlign);
        int off[25];
        for (int t = 0; t < taps; ++t) off[t] = (t / K) * Wp + t % K;
        float* sums = band_area(size_t(perGroup) * n);
        rk::ops().block(in.data + ptrdiff_t(y0) * Wp, in.plane, in.channels, off, taps,
                        packed + size_t(group) * 8 * taps * layer.depth_in, bias8 + group * 8, ways, sums, n, n);
        const int nWp = next.Wp();
        for (int q = 0; q < perGroup; ++q) {
            const float* s = sums + ptrdiff_t(q) * n;
            float* dst = next.data + (group * perGroup + q) * next.plane + ptrdiff_t(next.pad) * nWp + next.pad;
            if (!pool) {
                for (int y = 0; y < rows; ++y)
                    std::memcpy(dst + ptrdiff_t(y0 + y) * nWp, s + ptrdiff_t(y) * Wp, sizeof(float) * size_t(in.W));
                continue;
            }
            for (int y = 0; y < rows / 2; ++y)
                pool_rows(s + ptrdiff_t(2 * y) * Wp, Wp, in.W / 2, dst + ptrdiff_t(y0 / 2 + y) * nWp);
        }
    }
};

struct FullyConnectedTask : mt_Task {
    const float* in;
    const CNN_Weights& layer;
    float* out;
    FullyConnectedTask(const float* i, const CNN_Weights& l, float* o) : in(i), layer(l), out(o) {}
    static constexpr int kRows = 32;
    void run(int index) override {
        const rk::Ops& o = rk::ops();
        const int end = std::min(layer.count_out, (index + 1) * kRows);
        for (int r = index * kRows; r < end; ++r)
            out[r] = o.dot(in, layer.weights + size_t(r) * layer.depth_in, layer.depth_in) +
                     (layer.bias ? layer.bias[r] : 0.f);
    }
};

struct Step {
    const CNN_Weights* layer;
    int ways;
    bool pool;  // after the step
};

bool shapes_fit(const ImageBuff<unsigned char, 1>& crop, const Step* steps, int n, const CNN_Weights& fc) {
    if (crop.width != 96 || crop.height != 96 || crop.stride < 96) return false;
    if (crop.pixels.size() < size_t(crop.stride) * 95 + 96) return false;
    int channels = 1, side = 96;
    for (int i = 0; i < n; ++i) {
        const CNN_Weights& l = *steps[i].layer;
        if (!l.weights || l.kw != l.kh || l.kw % 2 == 0 || l.kw > 5 || l.stride != 1) return false;
        if (l.depth_in != channels || l.count_out % 8 != 0) return false;
        channels = l.count_out / steps[i].ways;
        if (steps[i].pool) side /= 2;
    }
    return fc.weights && fc.kw == 1 && fc.kh == 1 && fc.depth_in == channels * side * side && fc.count_out == 512;
}

// The built-in layers' packed weights and biases, made at their first use
// and given back at shutdown.
struct Packed {
    zeva::ResettableOnce once[9];
    page_memory::Vector<float> w[9], b[9];
    int ways[9] = {};
};

Packed& packed_cache() {
    static zeva::NeverDestroyed<Packed> cache;  // a pass may run during exit
    return cache.value;
}

// A step's weights in the blocked kernel's order and its biases: made once
// for the built-in layers, else packed into the thread's buffers.
const float* packed_weights(const Step& step, int index, Scratch& s, const float*& bias8) {
    const CNN_Weights& l = *step.layer;
    const int taps = l.kw * l.kh;
    const size_t n = size_t(l.count_out) * taps * l.depth_in;
    if (recognition_weights_available() && index < 9) {
        const RecognitionLayers& B = recognition_layers();
        const CNN_Weights* builtIn[9] = {&B.features0, &B.conv2a, &B.conv2,  &B.conv4a, &B.conv4,
                                         &B.conv6a,    &B.conv6,  &B.conv7a, &B.conv7};
        if (builtIn[index]->weights == l.weights && builtIn[index]->bias == l.bias &&
            builtIn[index]->count_out == l.count_out && builtIn[index]->depth_in == l.depth_in &&
            builtIn[index]->kw == l.kw && builtIn[index]->kh == l.kh) {
            Packed& cache = packed_cache();
            cache.once[index].call([&] {
                cache.w[index].resize(n);
                cache.b[index].resize(size_t(l.count_out));
                cache.ways[index] = step.ways;
                rk::pack_block_weights(l.weights, l.bias, l.count_out, l.depth_in, taps, step.ways,
                                       cache.w[index].data(), cache.b[index].data());
            });
            if (cache.ways[index] == step.ways) {
                bias8 = cache.b[index].data();
                return cache.w[index].data();
            }
        }
    }
    float* packed = grown(s.weights, n);
    float* bias = grown(s.bias, size_t(l.count_out));
    rk::pack_block_weights(l.weights, l.bias, l.count_out, l.depth_in, taps, step.ways, packed, bias);
    bias8 = bias;
    return packed;
}

}  // namespace

void release_packed_weights() {
    Packed& cache = packed_cache();
    for (int i = 0; i < 9; ++i) {
        cache.once[i].reset();
        page_memory::Vector<float>().swap(cache.w[i]);
        page_memory::Vector<float>().swap(cache.b[i]);
    }
}

bool recognitionForwardBlocked(const ImageBuff<unsigned char, 1>& stretched, const RecognitionLayers& L,
                               float* out256) {
    const Step steps[] = {{&L.features0, 2, true}, {&L.conv2a, 2, false}, {&L.conv2, 4, true},
                          {&L.conv4a, 4, false},   {&L.conv4, 4, true},   {&L.conv6a, 4, false},
                          {&L.conv6, 4, false},    {&L.conv7a, 4, false}, {&L.conv7, 2, true}};
    constexpr int kSteps = int(sizeof steps / sizeof steps[0]);
    if (!shapes_fit(stretched, steps, kSteps, L.fc1)) return false;

    ScratchLease lease;
    Scratch& s = *lease;
    // The first layer's input: the bytes as floats, unscaled.
    const int K0 = steps[0].layer->kw;
    Planes in{nullptr, 1, 96, 96, K0 / 2, input_plane(96, 96, K0)};
    in.data = grown(s.a, size_t(in.plane));
    std::memset(in.data, 0, sizeof(float) * size_t(in.plane));
    for (int y = 0; y < 96; ++y) {
        const unsigned char* row = stretched.pixels.data() + size_t(y) * stretched.stride;
        float* d = in.data + ptrdiff_t(y + in.pad) * in.Wp() + in.pad;
        for (int x = 0; x < 96; ++x) d[x] = float(row[x]);
    }
    // Each layer reads its input from one buffer and places its maps into
    // the inside of the other, as the next layer's input.
    page_memory::Vector<float>* from = &s.a;
    page_memory::Vector<float>* to = &s.b;
    for (int i = 0; i < kSteps; ++i) {
        const CNN_Weights& l = *steps[i].layer;
        const int mapped = l.count_out / steps[i].ways;
        const int side = steps[i].pool ? in.W / 2 : in.W;
        const bool last = i + 1 == kSteps;
        const int K = last ? 1 : steps[i + 1].layer->kw;
        Planes next{nullptr, mapped, side, side, K / 2, last ? ptrdiff_t(side) * side : input_plane(side, side, K)};
        next.data = grown(*to, size_t(mapped) * size_t(next.plane));
        zero_borders(next);
        // 3 x 3 layers by transformed tiles, the others directly.
        if (l.kw == 3 && recognition_winograd::fits(in.W, in.H)) {
            const recognition_winograd::Output dst{next.data + ptrdiff_t(next.pad) * next.Wp() + next.pad, next.plane,
                                                   next.Wp(), steps[i].pool};
            recognition_winograd::convolve(in.data, in.plane, in.W, in.H, l, steps[i].ways, dst, s.tiles);
        } else {
            const float* bias8 = nullptr;
            const float* packed = packed_weights(steps[i], i, s, bias8);
            ConvTask conv(in, l, packed, bias8, steps[i].ways, next, steps[i].pool);
            conv.execute(0, (l.count_out / 8) * conv.bands);
        }
        in = next;
        std::swap(from, to);
    }
    // Fully connected layer on the 4608 values in channel, row, column
    // order, then its two-way max-feature-map step.
    float* fc = grown(*to, 512);
    FullyConnectedTask full(in.data, L.fc1, fc);
    full.execute(0, (L.fc1.count_out + FullyConnectedTask::kRows - 1) / FullyConnectedTask::kRows);
    for (int i = 0; i < 256; ++i) out256[i] = std::max(fc[i], fc[i + 256]);
    return true;
}
