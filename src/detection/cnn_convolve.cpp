// The detector's convolution kernels: the dispatcher, the fixed-depth
// kernels and the byte kernel. Every kernel splits its output into pool
// tasks (rows, or rows times groups of channels) and computes the dot
// products of each task with the processor-specific engine.
#include <algorithm>
#include <vector>

#include "detection/blocked_weights.h"
#include "detection/cnn_kernels.h"
#include "detection/cnn_types.h"
#include "detection/rectified_pool.h"
#include "detection/tensor_store.h"
#include "pool/parallel_for.h"
#include "pool/thread_scratch.h"

using cnn_kernels::Seg;

namespace {

constexpr int kMaxSegs = 8;  // kernel rows of the largest kernel (7)

// The output of a layer of stride S over a W x H map with work extent
// `valid` (or the whole map): zero-filled, extent clamped to the output.
// With `overwrite` the values are not zero-filled: the kernel writes them all.
PointT<int> output_extent(int W, int H, int S, const PointT<int>* valid) {
    const int w = W / S, h = H / S;
    PointT<int> v{w, h};
    if (valid) {
        v.x = valid->x > 0 ? (valid->x - 1) / S + 1 : 0;
        v.y = valid->y > 0 ? (valid->y - 1) / S + 1 : 0;
        v.x = std::min(v.x, w);
        v.y = std::min(v.y, h);
    }
    return v;
}

Tensor3 make_output(int count_out, int W, int H, int S, int mode, const PointT<int>* valid, bool overwrite = false) {
    const int w = W / S, h = H / S;
    const PointT<int> v = output_extent(W, H, S, valid);
    return overwrite ? stored_tensor_for_overwrite(count_out, w, h, mode == 0 ? 0 : 1, v)
                     : stored_tensor(count_out, w, h, mode == 0 ? 0 : 1, v);
}

// The engine of one layer call, and for its lanes form the regrouped
// weights (else null).
struct Engine {
    const cnn_kernels::Ops& ops;
    const float* blocked;
    std::vector<float> scratch;

    // Layers of fewer channels than a block keep the dot-product form: the
    // lanes form would broadcast a tap value for each product.
    explicit Engine(const CNN_Weights& l) : ops(cnn_kernels::ops()), blocked(nullptr) {
        if (ops.lanes_positions && l.count_out >= blocked_weights::kBlock) blocked = blocked_weights::of(l, scratch);
    }
    // The lanes form with two layers' weights joined (null when the engine
    // has no lanes form).
    Engine(const CNN_Weights& a, const CNN_Weights& b) : ops(cnn_kernels::ops()), blocked(nullptr) {
        if (ops.lanes_positions) blocked = blocked_weights::of_joined(a, b, scratch);
    }
    // Channel groups of row tasks start at multiples of this.
    int channel_quantum() const { return blocked ? blocked_weights::kBlock : 4; }
};

// One float convolution over an interleaved map: K x K taps, stride S,
// depth D, zero padding K/2. Taps are bounded by tapW x tapH.
struct FloatConv {
    const float* in;
    int tapW, tapH;
    ptrdiff_t rowStride;
    int K, S, D;
    const float* weights;
    const float* bias;
    Tensor3& out;
    int mode;
    const Engine& engine;
    // Where set: the input with zeros around it, so that every window is
    // whole (element (0, 0) of the map at padded + (half * padStride +
    // half * D)). Rows then take one call for all their positions.
    const float* padded = nullptr;
    ptrdiff_t padStride = 0;

    // dot products of positions with the layer's engine: the lanes form
    // when the engine has it, else the dot-product form
    void dot(const float* base, ptrdiff_t pstep, int npos, const Seg* segs, int nseg, int o0, int nch,
             cnn_kernels::Finish fin, float* dst, ptrdiff_t dst_pos, ptrdiff_t dst_ch) const {
        const ptrdiff_t wrow = ptrdiff_t(K) * K * D;
        if (engine.blocked) {
            const ptrdiff_t bs = wrow * blocked_weights::kBlock;
            engine.ops.lanes_positions(base, pstep, npos, segs, nseg, engine.blocked + o0 / blocked_weights::kBlock * bs,
                                       bs, nch, fin, dst, dst_pos, dst_ch);
        } else {
            engine.ops.dot_positions(base, pstep, npos, segs, nseg, weights + o0 * wrow, wrow, nch, fin, dst, dst_pos,
                                     dst_ch);
        }
    }

    // Interior columns [xa, xb): the whole window lies inside the columns.
    void interior_columns(int& xa, int& xb) const {
        const int vx = out.valid.x, half = K / 2;
        xa = std::min((half + S - 1) / S, vx);
        xb = std::min(tapW - K + half >= 0 ? (tapW - K + half) / S + 1 : 0, vx);
        if (xb < xa) xb = xa;
    }

    // Output row y, channels o0..o1-1, positions 0..vx-1: the sums, the
    // bias and the activation.
    void row(int y, int o0, int o1) const {
        const int vx = out.valid.x;
        if (vx <= 0 || o1 <= o0) return;
        const int half = K / 2;
        const int ky0 = std::max(0, half - S * y), ky1 = std::min(K, tapH + half - S * y);
        float* dst;
        ptrdiff_t dst_pos, dst_ch;
        if (out.layout == 1) {
            dst = out.data.data() + (size_t(y) * out.width) * out.depth + o0;
            dst_pos = out.depth;
            dst_ch = 1;
        } else {
            dst = out.data.data() + (size_t(o0) * out.height + y) * out.width;
            dst_pos = 1;
            dst_ch = ptrdiff_t(out.height) * out.width;
        }
        const int nch = o1 - o0;
        const cnn_kernels::Finish fin{bias + o0, mode == 3};

        Seg segs[kMaxSegs];
        int nseg = 0;
        if (padded) {
            for (int ky = 0; ky < K; ++ky) segs[nseg++] = Seg{(S * y + ky) * padStride, ptrdiff_t(ky) * K * D, K * D};
            dot(padded, ptrdiff_t(S) * D, vx, segs, nseg, o0, nch, fin, dst, dst_pos, dst_ch);
            return;
        }
        int xa, xb;
        interior_columns(xa, xb);
        if (xb > xa) {
            for (int ky = ky0; ky < ky1; ++ky)
                segs[nseg++] = Seg{(S * y - half + ky) * rowStride - ptrdiff_t(half) * D, ptrdiff_t(ky) * K * D, K * D};
            dot(in + ptrdiff_t(S) * xa * D, ptrdiff_t(S) * D, xb - xa, segs, nseg, o0, nch, fin, dst + xa * dst_pos,
                dst_pos, dst_ch);
        }
        // Border positions: the window is cut to the columns of the map.
        for (int x = 0; x < vx; ++x) {
            if (x == xa && xb > xa) {
                x = xb - 1;
                continue;
            }
            const int kx0 = std::max(0, half - S * x), kx1 = std::min(K, tapW + half - S * x);
            nseg = 0;
            if (kx1 > kx0)
                for (int ky = ky0; ky < ky1; ++ky)
                    segs[nseg++] = Seg{(S * y - half + ky) * rowStride + ptrdiff_t(S * x - half + kx0) * D,
                                       (ptrdiff_t(ky) * K + kx0) * D, (kx1 - kx0) * D};
            dot(in, 0, 1, segs, nseg, o0, nch, fin, dst + x * dst_pos, dst_pos, dst_ch);
        }
    }
};

// Zeroes what the row tasks of an interleaved output do not write: the
// channels from `computed` on inside the extent, everything outside it.
void clear_beyond(Tensor3& out, int computed) {
    const int vx = std::max(0, out.valid.x), vy = std::max(0, out.valid.y), D = out.depth;
    float* const at = out.data.data();
    const size_t rowLen = size_t(out.width) * D;
    for (int y = 0; y < vy; ++y) {
        float* row = at + y * rowLen;
        if (computed < D)
            for (int x = 0; x < vx; ++x) std::fill(row + size_t(x) * D + computed, row + size_t(x + 1) * D, 0.f);
        std::fill(row + size_t(vx) * D, row + rowLen, 0.f);
    }
    std::fill(at + vy * rowLen, at + size_t(out.height) * rowLen, 0.f);
}

// For the lanes form on small maps: the taps of `c` (the map's first tapW
// x tapH values) copied into a zeroed map with K/2 more columns and rows on
// each side, enough for every window of the output extent; `c` is pointed at
// it. Its storage comes from the tensor store and goes back there with
// recycle(). A window cut at the map's edges sums the same products as the
// whole window over the zeros (products with zero add nothing).
Tensor3 pad_small_map(FloatConv& c) {
    constexpr int kSmallMapColumns = 32;  // wider maps have few border positions a row
    const int vx = c.out.valid.x, vy = c.out.valid.y;
    if (!c.engine.blocked || c.K < 2 || vx <= 0 || vy <= 0 || vx > kSmallMapColumns) return Tensor3();
    const int half = c.K / 2, D = c.D;
    const int wp = c.S * (vx - 1) + c.K, hp = c.S * (vy - 1) + c.K;
    Tensor3 p = stored_tensor_for_overwrite(D, wp, hp, 1, {wp, hp});
    const int cols = std::max(0, std::min(c.tapW, wp - half)), rows = std::max(0, std::min(c.tapH, hp - half));
    float* const at = p.data.data();
    const size_t rowLen = size_t(wp) * D;
    std::fill_n(at, size_t(half) * rowLen, 0.f);
    for (int r = 0; r < rows; ++r) {
        float* o = at + size_t(r + half) * rowLen;
        std::fill_n(o, size_t(half) * D, 0.f);
        std::copy_n(c.in + r * c.rowStride, size_t(cols) * D, o + size_t(half) * D);
        std::fill(o + size_t(half + cols) * D, o + rowLen, 0.f);
    }
    std::fill(at + size_t(half + rows) * rowLen, at + size_t(hp) * rowLen, 0.f);
    c.padded = p.data.data();
    c.padStride = ptrdiff_t(wp) * D;
    return p;
}

// Splits `nc` channels into groups of whole units of `quantum` channels for
// row tasks: enough groups that one group's weights stay in the
// second-level cache while its rows pass, and with several threads enough
// tasks to share out.
int channel_groups(int nc, int rows, ptrdiff_t wrow, bool parallel, int quantum) {
    const int quads = (nc + quantum - 1) / quantum;
    const int64_t weightBytes = int64_t(nc) * wrow * int64_t(sizeof(float));
    int groups = int((weightBytes + (320 << 10) - 1) / (320 << 10));
    const int threads = parallel ? GET_NUM_THREADS() : 1;
    if (threads > 1 && rows > 0) groups = std::max(groups, (3 * threads + rows - 1) / rows);
    return std::max(1, std::min(groups, quads));
}

// Output channels 0..nc-1 of every row of the extent: one pool task per row
// and group of channels (on this thread unless `parallel`). Then, once per
// row, after_row(y) of the task that holds the row's first channels.
template <class AfterRow>
void run_row_groups(const FloatConv& c, int nc, bool parallel, const AfterRow& after_row) {
    const int rows = c.out.valid.y;
    if (rows <= 0 || nc <= 0) return;
    const int quantum = c.engine.channel_quantum();
    const int groups = channel_groups(nc, rows, ptrdiff_t(c.K) * c.K * c.D, parallel, quantum);
    const int units = (nc + quantum - 1) / quantum, perGroup = (units + groups - 1) / groups * quantum;
    struct _TaskRunner_ : mt_Task {
        const FloatConv& c;
        int rows, nc, perGroup;
        const AfterRow& after;
        _TaskRunner_(const FloatConv& cc, int r, int n, int pg, const AfterRow& a)
            : c(cc), rows(r), nc(n), perGroup(pg), after(a) {}
        void run(int t) override {
            // group-major: a group's weights serve all its rows in turn
            const int y = t % rows, o0 = t / rows * perGroup, o1 = std::min(nc, o0 + perGroup);
            c.row(y, o0, o1);
            if (o0 == 0) after(y);
        }
    } runner(c, rows, nc, perGroup, after_row);
    const int tasks = rows * ((nc + perGroup - 1) / perGroup);
    if (parallel) {
        runner.execute(0, tasks);
    } else {
        for (int t = 0; t < tasks; ++t) runner.run(t);
    }
}

void run_row_groups(const FloatConv& c, int nc, bool parallel) {
    run_row_groups(c, nc, parallel, [](int) {});
}

}  // namespace

template <class TensorT, class In, int Mode>
TensorT CNN_Weights::convolve(const In* in, int W, int H, int rowStride, const PointT<int>* valid) const {
    static_assert(Mode == 1 || Mode == 3, "the dispatcher writes interleaved output");
    const int K = kw;
    enum Kind { Rows, SmallMap, Pointwise } kind = Rows;
    switch (stride) {
        case 4:
            if (K != 7) network_failure("conv size for stride 4 is not implemented in CNN_Weights::convolve");
            break;
        case 2:
            if (K != 5 && K != 3) network_failure("conv size for stride 2 is not implemented in CNN_Weights::convolve");
            break;
        case 1:
            if (K == 3) {
                if (W >= 2 && W <= 4 && H >= 2 && H <= 4 && (depth_in == 32 || depth_in == 24)) kind = SmallMap;
            } else if (K == 1) {
                kind = Pointwise;
            } else if (K != 5) {
                network_failure("conv size for stride 1 is not implemented in CNN_Weights::convolve");
            }
            break;
        default:
            network_failure("conv stride is not implemented in CNN_Weights::convolve");
    }
    // Not zero-filled in one pass: the row tasks write the extent's values
    // of the channels they compute, and only the rest is cleared.
    TensorT out = make_output(count_out, W, H, stride, Mode, valid, true);
    clear_beyond(out, kind == Pointwise ? out.depth / 8 * 8 : out.depth);
    const Engine engine(*this);
    FloatConv c{in, W, H, rowStride, K, stride, depth_in, weights, bias, out, Mode, engine};
    Tensor3 padded;
    switch (kind) {
        case SmallMap:
            // Small maps: the work extent is the whole map, on this thread.
            c.tapW = out.valid.x;
            c.tapH = out.valid.y;
            padded = pad_small_map(c);
            run_row_groups(c, out.depth, false);
            break;
        case Pointwise:
            // channels past the last whole block of eight are left at zero
            run_row_groups(c, out.depth / 8 * 8, int64_t(W) * H > 36);
            break;
        case Rows:
            padded = pad_small_map(c);
            run_row_groups(c, out.depth, !(W == 1 && H == 1));
            break;
    }
    recycle(padded);
    return out;
}

template <int K, int S, int D, int Mode>
Tensor3 CNN_Weights::convolve_byZ_byline(const float* in, int W, int H, int rowStride,
                                         const PointT<int>* valid) const {
    if (kw != K || depth_in != D) network_failure("layer shape does not fit CNN_Weights::convolve_byZ_byline");
    // Channels come in pairs: an odd last channel is never computed and
    // stays zero. The rest of the map beyond the work extent holds the bias.
    const int nc = count_out & ~1;
    Tensor3 out = make_output(count_out, W, H, S, Mode, valid, count_out % 2 == 0);
    const Engine engine(*this);
    FloatConv c{in, W, H, rowStride, K, S, D, weights, bias, out, Mode, engine};
    Tensor3 padded = pad_small_map(c);
    // Values outside the extent hold the bias: the rows below it are filled
    // here, the columns right of it by the row tasks.
    auto fill_bias = [&out, nc, this](int y, int x0) {
        if (out.layout == 1) {
            for (int x = x0; x < out.width; ++x)
                std::copy_n(bias, nc, out.data.data() + (size_t(y) * out.width + x) * out.depth);
        } else {
            for (int o = 0; o < nc; ++o) {
                float* p = out.data.data() + (size_t(o) * out.height + y) * out.width;
                std::fill(p + x0, p + out.width, bias[o]);
            }
        }
    };
    for (int y = out.valid.y; y < out.height; ++y) fill_bias(y, 0);
    run_row_groups(c, nc, true, [&](int y) { fill_bias(y, out.valid.x); });
    recycle(padded);
    return out;
}

Tensor3 convolve_joined(const CNN_Weights& a, const CNN_Weights& b, const float* in, int W, int H, int rowStride,
                        const PointT<int>* valid) {
    const int K = a.kw;
    if (a.stride != 1 || b.stride != 1 || K != a.kh || b.kw != K || b.kh != K || a.depth_in != b.depth_in ||
        K % 2 == 0 || K > kMaxSegs || a.count_out < 1 || b.count_out < 1 || !a.bias || !b.bias)
        return Tensor3();
    const Engine engine(a, b);
    if (!engine.blocked) return Tensor3();
    const int count = a.count_out + b.count_out;
    std::vector<float> bias(a.bias, a.bias + a.count_out);
    bias.insert(bias.end(), b.bias, b.bias + b.count_out);
    Tensor3 out = make_output(count, W, H, 1, 1, valid, true);
    clear_beyond(out, count);
    FloatConv c{in, W, H, rowStride, K, 1, a.depth_in, nullptr, bias.data(), out, 1, engine};
    Tensor3 padded = pad_small_map(c);
    run_row_groups(c, count, true);
    recycle(padded);
    return out;
}

namespace {

// Byte maps are converted a band of K rows at a time into a float buffer
// with K/2 zero pixels on the left and zero floats on the right, so that
// every window is one run per kernel row. Layers of up to three vectors of
// output channels ("conv1": 24) use the outer-product form over runs of
// K * D taps with the weights repacked tap by tap; others the dot-product
// form over runs of K * D rounded up to eight, the weights padded to match.
struct ByteConv {
    const unsigned char* in;
    int W, H;
    ptrdiff_t rowStride;
    int K, S, D;
    int run;              // padded run length
    ptrdiff_t bandRow;    // floats a band row
    const float* wpad;    // count_out x K x run
    const float* wtaps;   // outer form: K * K * D taps x nq * width channels, or null
    int nq;
    const float* blocked;  // lanes form: the regrouped weights, or null
    const cnn_kernels::Ops& eng;
    const float* bias;
    Tensor3& out;
    int mode;

    // Band rows: canvas row r as floats in slot r % K of `band` (K slots of
    // bandRow floats), K/2 zero pixels left of it and zeros right of it.
    // slots[i] names the row slot i holds (-1: none), so that a task that
    // runs consecutive output rows converts each canvas row once.
    float* band_row(int r, float* band, int* slots) const {
        float* b = band + (r % K) * bandRow;
        if (slots[r % K] == r) return b;
        const int half = K / 2;
        std::fill_n(b, half * D, 0.f);
        eng.bytes_to_floats(in + r * rowStride, b + half * D, W * D);
        std::fill(b + (half + W) * D, b + bandRow, 0.f);
        slots[r % K] = r;
        return b;
    }

    // Output row y into dst (positions dst_pos apart, channels dst_ch
    // apart), with the band rows of `band` and `slots`: the extent's
    // positions computed, the rest of the row's width zero.
    void row_into(int y, float* band, int* slots, float* dst, ptrdiff_t dst_pos, ptrdiff_t dst_ch) const {
        const int half = K / 2;
        const int ky0 = std::max(0, half - S * y), ky1 = std::min(K, H + half - S * y);
        Seg segs[kMaxSegs];
        int nseg = 0;
        for (int ky = ky0; ky < ky1; ++ky) {
            const ptrdiff_t at = band_row(S * y - half + ky, band, slots) - band;
            if (wtaps || blocked)
                segs[nseg++] = Seg{at, ptrdiff_t(ky) * K * D, K * D};
            else
                segs[nseg++] = Seg{at, ptrdiff_t(ky) * run, run};
        }
        const int vx = out.valid.x;
        const cnn_kernels::Finish fin{bias, mode == 3};
        if (blocked)
            eng.lanes_positions(band, ptrdiff_t(S) * D, vx, segs, nseg, blocked,
                                ptrdiff_t(K) * K * D * blocked_weights::kBlock, out.depth, fin, dst, dst_pos, dst_ch);
        else if (wtaps)
            eng.outer_positions(band, ptrdiff_t(S) * D, vx, segs, nseg, wtaps, nq, fin, dst, dst_pos, dst_ch);
        else
            eng.dot_positions(band, ptrdiff_t(S) * D, vx, segs, nseg, wpad, ptrdiff_t(K) * run, out.depth, fin,
                              dst, dst_pos, dst_ch);
        for (int o = 0; o < out.depth; ++o)
            for (int x = vx; x < out.width; ++x) dst[x * dst_pos + o * dst_ch] = 0.f;  // beyond the extent
    }

    void row(int y) const {
        float* const band = thread_scratch_floats(size_t(K) * bandRow);
        int slots[kMaxSegs];
        std::fill_n(slots, K, -1);
        if (out.layout == 1)
            row_into(y, band, slots, out.data.data() + size_t(y) * out.width * out.depth, out.depth, 1);
        else
            row_into(y, band, slots, out.data.data() + size_t(y) * out.width, 1, ptrdiff_t(out.height) * out.width);
    }
};

// The weights of a byte layer in the form its engine reads, for one call:
// the regrouped blocks (lanes form), the taps one by one (outer-product
// form) or the rows padded to `run` (dot-product form).
struct ByteWeights {
    std::vector<float> wpad, wtaps, scratch;
    const float* blocked = nullptr;
    int nq = 0;
    int run = 0;

    ByteWeights(const CNN_Weights& l, const cnn_kernels::Ops& eng) {
        const int K = l.kw, D = l.depth_in, count = l.count_out;
        run = (K * D + 7) & ~7;
        const int taps = K * K * D;
        if (eng.lanes_positions && count >= blocked_weights::kBlock) {
            blocked = blocked_weights::of(l, scratch);
            return;
        }
        nq = count % eng.width == 0 ? count / eng.width : 0;
        if (nq >= 1 && nq <= 3) {
            wtaps.resize(size_t(taps) * count);
            for (int o = 0; o < count; ++o)
                for (int t = 0; t < taps; ++t) wtaps[size_t(t) * count + o] = l.weights[size_t(o) * taps + t];
        } else {
            nq = 0;
            wpad.assign(size_t(count) * K * run, 0.f);
            for (int o = 0; o < count; ++o)
                for (int ky = 0; ky < K; ++ky)
                    std::copy_n(l.weights + (size_t(o) * K + ky) * K * D, K * D,
                                wpad.begin() + (size_t(o) * K + ky) * run);
        }
    }

    ByteConv conv(const unsigned char* in, int W, int H, int rowStride, int S, const CNN_Weights& l,
                  const cnn_kernels::Ops& eng, Tensor3& out, int mode) const {
        const int K = l.kw, D = l.depth_in;
        const ptrdiff_t bandRow = ptrdiff_t(W + K) * D + run;
        return ByteConv{in,      W,   H,   rowStride, K,      S,    D,   run, bandRow, wpad.data(),
                        nq ? wtaps.data() : nullptr, nq, blocked, eng,       l.bias, out, mode};
    }
};

// The first layer and the rectified pooling after it, a band of pooled
// rows a task: the layer's rows pass through a ring of three rows on the
// thread's scratch, so its output never goes out to memory as a whole map.
// Each band computes the layer row above its first pooled row again.
struct PooledByteConv {
    const ByteConv& c;
    int rows;      // pooled rows that read a layer row of the extent
    int band;      // pooled rows a task
    Tensor3& out;  // pooled

    void run(int t) const {
        const int w1 = c.out.width, D1 = c.out.depth;
        const size_t rowLen = size_t(w1) * D1;
        float* const s = thread_scratch_floats(size_t(c.K) * c.bandRow + 3 * rowLen +
                                               rectified_pool_scratch_floats(w1, D1));
        float* const ring = s + size_t(c.K) * c.bandRow;
        float* const hi = ring + 3 * rowLen;
        float* const lo = hi + size_t(w1 + 1) * D1;
        auto ringRow = [&](int r) { return ring + size_t(r % 3) * rowLen; };
        const int a = t * band, b = std::min(rows, a + band);
        int slots[kMaxSegs];
        std::fill_n(slots, c.K, -1);
        int next = std::max(0, 2 * a - 1);
        for (int oy = a; oy < b; ++oy) {
            for (; next <= 2 * oy + 1; ++next) {
                if (next < c.out.valid.y)
                    c.row_into(next, s, slots, ringRow(next), D1, 1);
                else
                    std::fill_n(ringRow(next), rowLen, 0.f);
            }
            rectified_pool_row(ringRow(std::max(0, 2 * oy - 1)), ringRow(2 * oy), ringRow(2 * oy + 1), w1, D1,
                               out.width, hi, lo, out.data.data() + size_t(oy) * out.width * out.depth);
        }
    }
};

}  // namespace

template <int K, int S, int Mode>
Tensor3 CNN_Weights::layer_on_tensor(const unsigned char* in, int W, int H, int rowStride,
                                     const PointT<int>* valid) const {
    if (kw != K || depth_in < 1) network_failure("layer shape does not fit CNN_Weights::layer_on_tensor");
    // Not zero-filled in one pass: each row task clears its own positions
    // beyond the extent, and the rows below it are cleared here.
    Tensor3 out = make_output(count_out, W, H, S, Mode, valid, true);
    if (out.layout == 0) {
        for (int o = 0; o < out.depth; ++o)
            std::fill(out.data.begin() + (size_t(o) * out.height + out.valid.y) * out.width,
                      out.data.begin() + size_t(o + 1) * out.height * out.width, 0.f);
    } else {
        std::fill(out.data.begin() + size_t(out.valid.y) * out.width * out.depth, out.data.end(), 0.f);
    }
    const cnn_kernels::Ops& eng = cnn_kernels::ops();
    const ByteWeights bw(*this, eng);
    const ByteConv c = bw.conv(in, W, H, rowStride, S, *this, eng, out, Mode);
    struct _TaskRunner_ : mt_Task {
        const ByteConv& c;
        explicit _TaskRunner_(const ByteConv& cc) : c(cc) {}
        void run(int y) override { c.row(y); }
    } runner(c);
    runner.execute(0, out.valid.y);
    return out;
}

template <int K, int S>
Tensor3 CNN_Weights::layer_on_tensor_pooled(const unsigned char* in, int W, int H, int rowStride,
                                            const PointT<int>* valid) const {
    if (kw != K || depth_in < 1) network_failure("layer shape does not fit CNN_Weights::layer_on_tensor");
    const int w1 = W / S, h1 = H / S, w2 = w1 / 2, h2 = h1 / 2;
    if (w1 % 2 || h1 % 2) network_failure("max_pool_layer_3x3_s2_with_CReLU: size should not be odd");
    // The layer's map as a shape only: its rows live in the tasks' rings.
    Tensor3 conv;
    conv.depth = count_out;
    conv.width = w1;
    conv.height = h1;
    conv.layout = 1;
    conv.valid = output_extent(W, H, S, valid);
    const PointT<int> v{conv.valid.x > 0 ? std::min((conv.valid.x - 1) / 2 + 1, w2) : 0,
                        conv.valid.y > 0 ? std::min((conv.valid.y - 1) / 2 + 1, h2) : 0};
    Tensor3 out = stored_tensor_for_overwrite(2 * count_out, w2, h2, 1, v);
    // Pooled rows whose window lies wholly below the extent pool zeros.
    const int rows = conv.valid.y > 0 ? std::min(h2, conv.valid.y / 2 + 1) : 0;
    std::fill(out.data.begin() + size_t(rows) * w2 * out.depth, out.data.end(), 0.f);
    const cnn_kernels::Ops& eng = cnn_kernels::ops();
    const ByteWeights bw(*this, eng);
    const ByteConv c = bw.conv(in, W, H, rowStride, S, *this, eng, conv, 1);
    const int threads = GET_NUM_THREADS();
    const int bands = threads > 1 ? std::min(rows, 2 * threads) : 1;
    const PooledByteConv pooled{c, rows, bands > 0 ? (rows + bands - 1) / bands : 1, out};
    struct _TaskRunner_ : mt_Task {
        const PooledByteConv& p;
        explicit _TaskRunner_(const PooledByteConv& pp) : p(pp) {}
        void run(int t) override { p.run(t); }
    } runner(pooled);
    if (rows > 0) runner.execute(0, (rows + pooled.band - 1) / pooled.band);
    return out;
}

// The instances the networks use.
template Tensor3 CNN_Weights::convolve<Tensor3, float, 1>(const float*, int, int, int, const PointT<int>*) const;
template Tensor3 CNN_Weights::convolve<Tensor3, float, 3>(const float*, int, int, int, const PointT<int>*) const;
template Tensor3 CNN_Weights::convolve_byZ_byline<3, 1, 128, 1>(const float*, int, int, int,
                                                                const PointT<int>*) const;
template Tensor3 CNN_Weights::convolve_byZ_byline<3, 2, 128, 3>(const float*, int, int, int,
                                                                const PointT<int>*) const;
template Tensor3 CNN_Weights::convolve_byZ_byline<5, 2, 48, 0>(const float*, int, int, int,
                                                               const PointT<int>*) const;
template Tensor3 CNN_Weights::convolve_byZ_byline<5, 2, 48, 1>(const float*, int, int, int,
                                                               const PointT<int>*) const;
template Tensor3 CNN_Weights::layer_on_tensor<7, 4, 0>(const unsigned char*, int, int, int, const PointT<int>*) const;
template Tensor3 CNN_Weights::layer_on_tensor<7, 4, 1>(const unsigned char*, int, int, int, const PointT<int>*) const;
template Tensor3 CNN_Weights::layer_on_tensor_pooled<7, 4>(const unsigned char*, int, int, int,
                                                            const PointT<int>*) const;
template Tensor3 CNN_Weights::layer_on_tensor<5, 1, 0>(const unsigned char*, int, int, int, const PointT<int>*) const;
