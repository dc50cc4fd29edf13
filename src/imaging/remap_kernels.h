// One destination row of the fixed-point bilinear remap of an RGB image
// (remap_8u_c3): out[x] = src(mx[x], my[x]) for x in 0..n-1, weights in
// 1/1024 steps, rounded; positions outside 0..width-1 x 0..height-1 (or
// NaN) leave out[x] unchanged. The scalar form is the reference the vector
// forms reproduce bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imaging {
namespace detail {

struct RemapSource {
    const uint8_t* data;
    ptrdiff_t step;  // bytes per row
    int width, height;
};

void remap_row_scalar(const RemapSource& src, const float* mx, const float* my, uint8_t* out, int n);

// The vector forms address the source with 32-bit offsets and read a few
// bytes past each sample: they need remap_vector_fits(src).
bool remap_vector_fits(const RemapSource& src);
void remap_row_sse2(const RemapSource& src, const float* mx, const float* my, uint8_t* out, int n);
// Needs AVX2 (check cpu::has(cpu::kAVX2) first).
void remap_row_avx2(const RemapSource& src, const float* mx, const float* my, uint8_t* out, int n);

}  // namespace detail
}  // namespace imaging
