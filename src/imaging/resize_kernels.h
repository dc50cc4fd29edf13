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
struct AxisTaps {
    int taps = 0;
    std::vector<int> start;
    std::vector<float> weight;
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

// The vertical pass over float rows on AVX-512F (call only where the
// processor has it): tmp[i] = w[0] rows[0][i] + w[1] rows[1][i] + ... in
// that order, products and sums rounded one by one, and dst[i] (when not
// null) tmp[i] stored as the other forms store it. Does the first n rounded
// down to 32 values and returns how many it did.
int combine_rows_avx512(const float* const* rows, const float* w, int K, float* tmp, uint8_t* dst, int n);
int combine_rows_avx512(const float* const* rows, const float* w, int K, float* tmp, float* dst, int n);

}  // namespace imaging::detail
