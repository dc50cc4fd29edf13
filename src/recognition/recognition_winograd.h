// 3 x 3 stride-1 convolution layers by the minimal filtering of output
// tiles: 4 x 4 tiles from 6 x 6 transformed input tiles (36 products per
// channel pair where the direct sums take 144) when the sides are multiples
// of 4, else 2 x 2 tiles from 4 x 4 (16 for 36). The transformed products
// run as small matrix products on the blocked kernel. Agrees with the
// direct sums within rounding.
#pragma once

#include <cstddef>
#include <vector>

#include "detection/cnn_types.h"
#include "pool/page_memory.h"

namespace recognition_winograd {

// Per-thread working memory of one layer, kept between calls.
struct Buffers {
    page_memory::Vector<float> input;    // transformed input tiles
    page_memory::Vector<float> weights;  // transformed weights when they are not cached
    // Maps of few tiles with the output channels in the vector lanes (off:
    // tiles in the lanes, as on larger maps; the values are the same).
    bool by_channel = true;
};

// Whether a map of W x H outputs can take this path (even sides).
bool fits(int W, int H);

// The transformed weights of a layer, 16 x count_out x depth_in floats:
// for each of the 16 tile positions the blocked kernel's weight order
// (pack_block_weights) for a max-feature-map step of `ways`. Cached for
// the built-in layers, else computed into `scratch`.
// `tile` is the output tile's side, 2 or 4 (36 tile positions).
const float* transformed_weights(const CNN_Weights& layer, int ways, int tile, page_memory::Vector<float>& scratch);
void transform_weights(const CNN_Weights& layer, int ways, int tile, float* out);
// Gives back the built-in layers' cached weights (library shutdown).
void release_cached_weights();

// The 6 x 6 input tiles of one channel (rows W + 2 long, H + 2 rows, sides
// multiples of 4), transformed: value xi of tile t at out + xi * xiStride + t,
// tiles in reading order, then zeros up to tilesPadded. The vector form and
// the plain scalar `reference` give identical values.
void input_tiles4(const float* in, int W, int H, ptrdiff_t xiStride, int tilesPadded, float* out,
                  bool reference = false);

// One layer on `in` (depth_in planes `plane` apart, rows W + 2 long with a
// border of one zero, H + 2 rows): biases added, then the max-feature-map
// step of `ways` (output channel r the largest of channels r + k * count_out
// / ways), r's W x H values at out + r * W * H. Runs on the pool.
void convolve(const float* in, ptrdiff_t plane, int W, int H, const CNN_Weights& layer, int ways, float* out,
              Buffers& buffers);

// Where the maps go instead: map r's row y at data + r * plane + y * row,
// or with `pool` its 2 x 2 maxima (W / 2 x H / 2, the sides being even).
struct Output {
    float* data;
    ptrdiff_t plane;
    int row;
    bool pool;
};
void convolve(const float* in, ptrdiff_t plane, int W, int H, const CNN_Weights& layer, int ways, const Output& out,
              Buffers& buffers);

}  // namespace recognition_winograd
