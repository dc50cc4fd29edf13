// Vector engine of the recognition network's convolution kernels and its
// choice at run time (AVX2/FMA where the processor has it, else SSE2).
#pragma once

#include <cstddef>

namespace recognition_kernels {

// out[j] = in(c)[j] * w[c] + out[j] for channels c = 0..depth-1 in order,
// j < n; channel c starts at in + c * plane.
using PointwiseFn = void (*)(const float* in, ptrdiff_t plane, int depth, const float* w, float* out, int n);

// For positions i < n of one run of a padded map of row length `rowLen`:
// for channels c in order and kernel rows ky = 0..2 in order,
//   out[i] += (w0 a0 + w1 a1) + w2 a2,  a_k = in[c * plane + ky * rowLen + i + k],
// the nine weights of channel c at w + 9c.
using Rows3Fn = void (*)(const float* in, ptrdiff_t plane, int rowLen, int depth, const float* w, float* out, int n);

// Sum of a[i] * b[i], i < n (several partial sums, added at the end).
using DotFn = float (*)(const float* a, const float* b, int n);

struct Ops {
    const char* name;
    PointwiseFn pointwise;
    Rows3Fn rows3;
    DotFn dot;
};

// The set in use; "avx2" or "sse2".
const Ops& ops();
const Ops& portable_ops();
const Ops* avx2_ops();  // null when the processor lacks AVX2 and FMA
// Overrides the choice (tests, benchmarks); null restores the automatic one.
void force_ops(const Ops* choice);

// Whether the 3 x 3 stride-1 kernel takes its small-map path for a padded
// map of Wp x Hp: at most 34 x 34 floats and Hp - 2 a multiple of 4.
bool uses_small_map_path(int Wp, int Hp);
// The two paths of the 3 x 3 stride-1 kernel (no checks), for tests.
void conv3x3_small_map(const float* in, int Wp, int Hp, int depth, const float* w, float* out);
void conv3x3_general(const float* in, int Wp, int Hp, int depth, const float* w, float* out);

}  // namespace recognition_kernels
