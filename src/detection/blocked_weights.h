// Layer weights regrouped for the engine that keeps output channels in the
// vector lanes: blocks of 16 output channels, and within a block the 16
// channels' weights of one tap together,
//   out[(b * taps + t) * 16 + j] = weight of tap t for channel b * 16 + j
// (zero for channels past count_out). Taps follow the detector order
// (kernel row, kernel column, input channel).
//
// The layers of a model (built-in or read from a file) are regrouped once,
// on first use, and kept until the model is released; any other layer is
// regrouped for each call. Threads may ask for kept layers at once: each
// copy is built by the first that asks, and a thread asking while it is
// being built gets the layer regrouped for its call. The kept copies are
// blocks of the page store, like the maps of a pass: regrouping a layer may
// take pages kept from a pass, so the start-up work regroups before it
// makes the pass's storage ready.
#pragma once

#include <cstddef>
#include <vector>

#include "detection/cnn_types.h"

namespace blocked_weights {

constexpr int kBlock = 16;

// Floats of the regrouped weights of count_out rows of `taps` values.
size_t size(int count_out, int taps);
void pack(const float* weights, int count_out, int taps, float* out);
// The rows as channels first.. first + count_out - 1 of a regrouped array
// (written over, the rest left as it is).
void pack_into(const float* weights, int count_out, int taps, int first, float* out);

// Marks a model's weight array as kept until forget(): its regrouped copy
// may then be cached. forget() drops the copy; call it before the array is
// freed.
void keep(const float* weights);
void forget(const float* weights);
// Forgets every array and drops every copy, the cache's own room included
// (library shutdown, with no pass running).
void forget_all();

// The regrouped weights of `l`: the cached copy for a kept array, else
// `scratch` filled for this call.
const float* of(const CNN_Weights& l, std::vector<float>& scratch);

// The regrouped weights of two layers with the same taps as one layer, a's
// channels first: cached while both arrays are kept, else `scratch`.
const float* of_joined(const CNN_Weights& a, const CNN_Weights& b, std::vector<float>& scratch);

}  // namespace blocked_weights
