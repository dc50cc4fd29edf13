// Internal interface of the detector's convolution kernels: the
// processor-specific dot-product engine and its selection at run time.
#pragma once

#include <cstddef>

namespace cnn_kernels {

// One contiguous run of a window: `len` floats of input starting `in_off`
// floats from the position's base, multiplied with `len` weights starting
// `w_off` floats into the output channel's weight row.
struct Seg {
    ptrdiff_t in_off;
    ptrdiff_t w_off;
    int len;
};

// What is stored of each sum: sum + bias[o], and with `relu` values below
// zero as zero.
struct Finish {
    const float* bias;  // one a channel of the batch
    bool relu;
};

// A batch of dot products: for positions i < npos and channels o < nch,
//   dst[i * dst_pos + o * dst_ch] = finished (sum over segs of
//       dot(base + i * pstep + seg.in_off, w + o * wrow + seg.w_off, seg.len))
// Runs are read exactly as given: every float read lies inside a run.
using DotPositionsFn = void (*)(const float* base, ptrdiff_t pstep, int npos, const Seg* segs, int nseg,
                                const float* w, ptrdiff_t wrow, int nch, Finish fin, float* dst, ptrdiff_t dst_pos,
                                ptrdiff_t dst_ch);

// dst[i] = src[i] for i < n, bytes to floats without scaling.
using BytesToFloatsFn = void (*)(const unsigned char* src, float* dst, int n);

// The outer-product form for layers of 8, 16 or 24 output channels (nq
// vectors of `width` channels): wt holds, for every tap index of the runs,
// nq * width weights, channel fastest; Seg.w_off counts taps.
using OuterPositionsFn = void (*)(const float* base, ptrdiff_t pstep, int npos, const Seg* segs, int nseg,
                                  const float* wt, int nq, Finish fin, float* dst, ptrdiff_t dst_pos, ptrdiff_t dst_ch);

// The lanes form: output channels in the vector lanes, the weights
// regrouped in blocks of 16 channels (blocked_weights.h). `wb` is the block
// of the batch's first channel, `block_stride` the floats of one block
// (taps x 16), Seg.w_off counts taps. For positions i < npos and channels
// o < nch, dst[i * dst_pos + o * dst_ch] = finished (sum over the runs, in
// order, of base[i * pstep + in_off + k] * wb[(o / 16) * block_stride +
// (w_off + k) * 16 + o % 16]). Channels from nch on are not written.
using LanesPositionsFn = void (*)(const float* base, ptrdiff_t pstep, int npos, const Seg* segs, int nseg,
                                  const float* wb, ptrdiff_t block_stride, int nch, Finish fin, float* dst,
                                  ptrdiff_t dst_pos, ptrdiff_t dst_ch);

enum class Isa { Portable, Avx2, Avx512 };

struct Ops {
    Isa isa;
    const char* name;
    DotPositionsFn dot_positions;
    BytesToFloatsFn bytes_to_floats;
    OuterPositionsFn outer_positions;
    int width;  // floats a vector (of the dot-product and outer-product forms)
    // Null where the set has no lanes form.
    LanesPositionsFn lanes_positions;
};

// The set in use: AVX-512 (the AVX2 forms plus the lanes form) when the
// processor has it, else AVX2/FMA, else the portable (SSE2) one.
const Ops& ops();
// The portable set, and the AVX2 and AVX-512 sets (null when the processor
// lacks them).
const Ops& portable_ops();
const Ops* avx2_ops();
const Ops* avx512_ops();
// Overrides the choice (tests and benchmarks); null restores the automatic one.
void force_ops(const Ops* choice);

}  // namespace cnn_kernels
