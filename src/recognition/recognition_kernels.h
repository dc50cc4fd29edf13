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

// Eight output channels of a convolution over a run of positions, biases
// added and reduced by a max-feature-map step. Slot j (j < 8) sums, for
// positions i < n (n a multiple of kBlockRunAlign),
//   bias[j] + sum over channels c < depth and taps t < taps of
//   w[(c * taps + t) * 8 + j] * in[c * plane + off[t] + i];
// out[q * outPlane + i] receives the largest of slots q * ways .. q * ways +
// ways - 1 for q < 8 / ways (ways 1, 2 or 4). The order of the additions is
// the engine's own: results agree with the plane kernels within rounding.
using BlockFn = void (*)(const float* in, ptrdiff_t plane, int depth, const int* off, int taps, const float* w,
                         const float* bias, int ways, float* out, ptrdiff_t outPlane, int n);

// Layer weights (count_out rows of depth_in x taps, recognition order) in
// the order of the blocked kernel: for each group g of eight slots, slot
// j = q * ways + k holding row g * 8 / ways + q + k * count_out / ways,
// the eight slots' weights of one channel and tap together. `bias8`
// receives the slots' biases (zeros for a null bias) when not null.
void pack_block_weights(const float* weights, const float* bias, int count_out, int depth_in, int taps, int ways,
                        float* out, float* bias8);

// The output step of the 2 x 2 tile transform for eight slots of M
// (M[xi][j][k] at M + (xi * 8 + j) * ld + k, xi < 16): each tile's four
// pixels plus bias[j], the largest over groups of `ways` slots, pixel e of
// group q at out + (q * 4 + e) * ld + k, for k < n (a multiple of 16).
using TilesOutFn = void (*)(const float* M, int ld, int n, int ways, const float* bias, float* out);

// Products of transformed tiles by output channel: for tiles t < nt and
// the two vectors of output channels at b + c * ldb and b + c * ldb + bstep,
// out[t * ldo + v * width + lane] = sum over channels c < depth in order of
// a[c * lda + t] * b[c * ldb + v * bstep + lane] (v = 0, 1), the
// multiply-adds of BlockFn from zero.
using ColsFn = void (*)(const float* a, ptrdiff_t lda, int nt, const float* b, ptrdiff_t ldb, ptrdiff_t bstep,
                        int depth, float* out, int ldo);
// Their output step for 4 x 4 tiles: vector v < nvec of tile t for point xi
// at M + xi * xiStride + t * ldo + v * width; per lane the largest over each
// group g of `ways` vectors of the tile's pixels plus bias + v * width,
// pixel e of group g at Y + ((t * 16 + e) * (nvec / ways) + g) * width.
using ColsOutFn = void (*)(const float* M, ptrdiff_t xiStride, int ldo, int nt, int nvec, int ways, const float* bias,
                           float* Y);

struct Ops {
    const char* name;
    PointwiseFn pointwise;
    Rows3Fn rows3;
    DotFn dot;
    BlockFn block;
    int block_width;  // positions per block at most; n must be a multiple of kBlockRunAlign
    TilesOutFn tiles_out;
    // The same for 4 x 4 tiles from 36 products (xi < 36, pixel e < 16 of
    // group q at out + (q * 16 + e) * ld + k).
    TilesOutFn tiles_out4;
    ColsFn cols;
    ColsOutFn cols_out4;
    int width;  // floats per vector
};

// Runs of the blocked kernel are multiples of this (every engine's vector
// width divides it).
constexpr int kBlockRunAlign = 16;

// The set in use; "avx512", "avx2" or "sse2".
const Ops& ops();
const Ops& portable_ops();
const Ops* avx2_ops();    // null when the processor lacks AVX2 and FMA
const Ops* avx512_ops();  // null without AVX-512 (F and DQ) in the processor and system
// Overrides the choice (tests, benchmarks); null restores the automatic one.
void force_ops(const Ops* choice);

// Whether the 3 x 3 stride-1 kernel takes its small-map path for a padded
// map of Wp x Hp: at most 34 x 34 floats and Hp - 2 a multiple of 4.
bool uses_small_map_path(int Wp, int Hp);
// The two paths of the 3 x 3 stride-1 kernel (no checks), for tests.
void conv3x3_small_map(const float* in, int Wp, int Hp, int depth, const float* w, float* out);
void conv3x3_general(const float* in, int Wp, int Hp, int depth, const float* w, float* out);

}  // namespace recognition_kernels
