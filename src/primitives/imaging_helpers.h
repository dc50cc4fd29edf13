// Internal helpers of the exported imaging wrappers, visible to the tests.
#pragma once

namespace primitives {

// Kernel size of the blur wrappers for sigma: trunc(8 sigma), at least 3,
// at most 511, made odd.
int blur_kernel_size(float sigma);

}  // namespace primitives
