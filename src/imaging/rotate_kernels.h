// Row kernels of the rotation: bilinear sampling along a line of source
// positions given in fixed point. Internal to the imaging layer; the tests
// compare the vector kernel with the scalar reference.
#pragma once

#include <cstdint>

namespace imaging::detail {

// Source positions carry 24 fractional bits; samples use 7-bit weights.
constexpr int kRotateFracBits = 24;

// dst[i] = bilinear sample of src at (X + i dX, Y + i dY) for i < count.
// Every sample and its right and lower neighbours lie inside src; for 3
// channels also the pixel after the right neighbour.
void bilinear_span_scalar(const uint8_t* src, int step, int channels, int64_t X, int64_t Y, int64_t dX, int64_t dY,
                          int count, uint8_t* dst);
void bilinear_span(const uint8_t* src, int step, int channels, int64_t X, int64_t Y, int64_t dX, int64_t dY,
                   int count, uint8_t* dst);

}  // namespace imaging::detail
