// Building blocks of the separable resize: per-axis tap tables and the
// row kernels. Internal to the imaging layer; the tests reach them to
// compare the vector kernels with their scalar references.
#pragma once

#include <cstdint>
#include <vector>

namespace imaging::detail {

// For each destination position d: `taps` source positions start[d],
// start[d] + 1, ... with weights w[d * taps + k] summing to 1. Weights of
// positions outside the source are folded onto its edge pixels, so start[d]
// lies in the source; the window's tail (zero weights) may run past the
// last pixel: rows are padded horizontally and clamped vertically.
struct AxisTaps;

// The horizontal pass laid out for 16-float blocks of an output row of
// `channels`-channel pixels (1, 3 or 4): for block b, lane j (output float 16 b + j)
// reads row[base[b] + index[16 b + j] + k * channels] at tap k with weight
// weight[(b * taps + k) * 16 + j]. Every lane's floats of one tap lie in
// 32 floats from base[b] + k * channels, so a tap is two loads and one
// permute. Empty (channels 0) where a block would reach further, as when
// shrinking.
struct LanePlan {
    int channels = 0;
    int blocks = 0;
    std::vector<int> base;
    std::vector<uint32_t> reach;  // per block: bit i set where float base + i is read (i < 32)
    std::vector<int32_t> index;
    std::vector<float> weight;
};

struct AxisTaps {
    int taps = 0;
    std::vector<int> start;
    std::vector<float> weight;
    LanePlan lanes;  // optional: see build_lane_plan
};

// Whether the row passes use their AVX2 build (the feature table; tests
// limit it to compare the builds).
bool resize_use_avx2();

enum class Filter { Linear, Area, Lanczos3 };

// Builds the table mapping dst = src * factor (pixel centres at +0.5).
// False when the table would be unreasonably large.
bool build_axis_taps(int dstLength, int srcLength, double factor, Filter filter, AxisTaps& out);

// out[x * channels + c] = sum_k w[x][k] * row[(start[x] + k) * channels + c].
// `row` points at pixel 0 of a row padded by `taps` pixels on each side
// plus one float; for 3 channels `out` has room for one float more than
// dstWidth * 3.
void resample_row_scalar(const float* row, const AxisTaps& taps, int channels, float* out, int dstWidth);
void resample_row(const float* row, const AxisTaps& taps, int channels, float* out, int dstWidth);

// The 3- and 4-channel form of resample_row four pixels a vector (AVX-512F,
// call only where the processor has it): each pixel's sums formed as the
// SSE2 form forms them. Does the first dstWidth rounded down to four pixels
// (none for tables of more than 8 taps) and returns how many it did.
int resample_row_avx512(const float* row, const AxisTaps& taps, int channels, float* out, int dstWidth);

// Fills taps.lanes for output rows of `channels` (1, 3 or 4) channels; leaves
// it empty where some block's window is wider than 32 floats, for rows of
// fewer than 16 floats, for other channel counts, or for tables of more
// than 16 taps.
void build_lane_plan(AxisTaps& taps, int channels);

// Blocks b0 .. b1 - 1 of the horizontal pass over taps.lanes (AVX-512F,
// call only where the processor has it): each float summed as the SSE2
// and scalar forms sum it (from zero, tap by tap) into out[16 b ..]. Reads only the
// floats of the row those blocks use. Returns the pixels before the first
// one block b1 does not complete (the pixel a block boundary cuts is left
// to the caller).
int resample_row_lanes_avx512(const float* row, const AxisTaps& taps, int b0, int b1, float* out);
// The same over all blocks of two rows at once (the weights loaded once
// for both); returns the pixels it completed.
int resample_rows_lanes_avx512(const float* row0, const float* row1, const AxisTaps& taps, float* out0, float* out1);

// resample_row of two rows (same floats as two calls).
void resample_two_rows(const float* row0, const float* row1, const AxisTaps& taps, int channels, float* out0,
                       float* out1, int dstWidth);

// The vertical pass over float rows on AVX-512F (call only where the
// processor has it): tmp[i] = w[0] rows[0][i] + w[1] rows[1][i] + ... in
// that order, products and sums rounded one by one, and dst[i] (when not
// null) tmp[i] stored as the other forms store it. With 8-bit dst the
// sums go straight to dst and tmp is left alone. Does the first n rounded
// down to 32 values and returns how many it did.
int combine_rows_avx512(const float* const* rows, const float* w, int K, float* tmp, uint8_t* dst, int n);
int combine_rows_avx512(const float* const* rows, const float* w, int K, float* tmp, float* dst, int n);

// Two 8-bit destination rows at once (AVX-512F, call only where the
// processor has it): row A combines rows[0 .. K-1] with wa, row B
// rows[shift .. shift+K-1] with wb (shift 0 or 1, K at least 2; 0 done
// otherwise); every byte as combine_rows_avx512 makes it, each source value
// loaded once. Does the first n rounded down to 32 and returns how many.
int combine_row_pair_avx512(const float* const* rows, int shift, const float* wa, const float* wb, int K,
                            uint8_t* dst0, uint8_t* dst1, int n);

}  // namespace imaging::detail
