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

enum class Isa { Portable, Avx2 };

struct Ops {
    Isa isa;
    const char* name;
    DotPositionsFn dot_positions;
    BytesToFloatsFn bytes_to_floats;
    OuterPositionsFn outer_positions;
    int width;  // floats a vector
};

// The set in use: AVX2/FMA when the processor has it, else the portable
// (SSE2) one. (An AVX-512 build of the same engine measured no faster on
// the development machine.)
const Ops& ops();
// The portable set, and the AVX2 set (null when the processor lacks it).
const Ops& portable_ops();
const Ops* avx2_ops();
// Overrides the choice (tests and benchmarks); null restores the automatic one.
void force_ops(const Ops* choice);

}  // namespace cnn_kernels
