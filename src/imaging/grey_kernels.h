// Row kernels of the fixed-point grey conversion: the scalar reference and
// an SSSE3 form that gives identical bytes (chosen at run time).
#pragma once

#include <cstdint>

namespace imaging::detail {

// n pixels of 3 or 4 channels to n grey bytes.
void grey_fixed_row_scalar(const uint8_t* src, int channels, uint8_t* dst, int n);
bool grey_fixed_row_ssse3_available();
void grey_fixed_row_ssse3(const uint8_t* src, int channels, uint8_t* dst, int n);

}  // namespace imaging::detail
