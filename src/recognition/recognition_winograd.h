// 3 x 3 stride-1 convolution layers by the minimal filtering of 2 x 2
// output tiles (4 x 4 transformed input tiles, 16 products per channel
// pair where the direct sum takes 36): the transformed products run as
// sixteen small matrix products on the blocked kernel. Agrees with the
// direct sums within rounding.
#pragma once

#include <cstddef>
#include <vector>

#include "detection/cnn_types.h"

namespace recognition_winograd {

// Per-thread working memory of one layer, kept between calls.
struct Buffers {
    std::vector<float> input;    // transformed input tiles
    std::vector<float> weights;  // transformed weights when they are not cached
};

// Whether a map of W x H outputs can take this path (even sides).
bool fits(int W, int H);

// The transformed weights of a layer, 16 x count_out x depth_in floats:
// for each of the 16 tile positions the blocked kernel's weight order
// (pack_block_weights) for a max-feature-map step of `ways`. Cached for
// the built-in layers, else computed into `scratch`.
const float* transformed_weights(const CNN_Weights& layer, int ways, std::vector<float>& scratch);
void transform_weights(const CNN_Weights& layer, int ways, float* out);

// One layer on `in` (depth_in planes `plane` apart, rows W + 2 long with a
// border of one zero, H + 2 rows): biases added, then the max-feature-map
// step of `ways` (output channel r the largest of channels r + k * count_out
// / ways), r's W x H values at out + r * W * H. Runs on the pool.
void convolve(const float* in, ptrdiff_t plane, int W, int H, const CNN_Weights& layer, int ways, float* out,
              Buffers& buffers);

}  // namespace recognition_winograd
