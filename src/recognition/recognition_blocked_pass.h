// The recognition network's forward pass on padded float planes with the
// blocked kernel (eight output channels at a time, the max-feature-map step
// folded in). Gives the plane-by-plane pass's values within rounding, at a
// fraction of its time; its buffers are kept per thread between calls.
#pragma once

#include "detection/cnn_types.h"

struct RecognitionLayers;

// The 256 values after the last max-feature-map step for a contrast-
// stretched 96 x 96 crop. False, with nothing written, when the crop or the
// layers do not have the shapes this pass is built for.
bool recognitionForwardBlocked(const ImageBuff<unsigned char, 1>& stretched, const RecognitionLayers& layers,
                               float* out256);

// Gives back the built-in layers' packed weights (library shutdown).
void release_packed_weights();
