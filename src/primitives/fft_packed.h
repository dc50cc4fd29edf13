// The 2-D real transform of a float image straight into the packed
// spectrum layout (see zeva.hpp) and back, in double precision. The same
// numbers as the package's rdft2d followed by the repacking, without the
// row arrays: the row pass writes its results as the column pass reads
// them, in tiles of kLanes rows by kLanes column frequencies.
#pragma once

namespace fft2d {
namespace detail {

// In place on H rows of W floats (powers of two from 2). The inverse is
// unnormalised and writes float(value) * scale.
void packed_forward(float* data, int H, int W);
void packed_inverse(float* data, int H, int W, float scale);

}  // namespace detail
}  // namespace fft2d
