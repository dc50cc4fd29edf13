// Many transforms at once: the row and column passes of the package's 2-D
// transforms, gathered from and scattered back to the row arrays in
// blocks of several transforms (fft_block.h).
#pragma once

namespace fft2d {
namespace detail {

// Real transforms (positive exponent, the rdft layout) of the n values of
// each of `count` rows, from src[r] into dst[r] (src may be dst).
void rows_forward(const double* const* src, double* const* dst, int count, int n);
// The unnormalised inverse of rows_forward (n / 2 times the data).
void rows_inverse(const double* const* src, double* const* dst, int count, int n);
// Complex transforms of n points along each of count rows (n complex
// values a row, interleaved) with the sign of the exponent.
void rows_complex(double* const* a, int count, int n, int sign);
// Complex transforms along the columns: point i of every transform is in
// row a[i], which holds `pairs` interleaved complex values.
void columns_complex(double* const* a, int n1, int pairs, int sign);

}  // namespace detail
}  // namespace fft2d
