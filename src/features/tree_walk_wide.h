// The tree walks of one cascade stage, all 350 trees side by side in
// AVX-512 vectors: the same tests on the same pixels as the walks one tree
// at a time, so the same leaves.
#pragma once

#include <cstdint>

#include "features/feature_model.h"

// The picture the walks read: picture row y at buffer row height - 1 - y.
struct WalkPicture {
    const uint8_t* data;
    int64_t step;
    int width;
    int height;
};

// True when walk_stage_wide can walk on this picture: the processor has
// AVX-512F and the picture's bytes are addressable with 32-bit offsets.
bool wide_walks_available(const WalkPicture& pic);

// Walks the stage's trees in search form (kTreesPerStage trees of
// kFlatTreeSlots slots) from `shape`, the pixel offsets turned by the
// similarity (a, b): codes[j * kTreesPerPoint + k] = kLeavesPerTree * k +
// the leaf tree k of point j reaches. `top` (or null) is the stage's
// StageWeights::top. Call only where wide_walks_available.
void walk_stage_wide(const FlatNode* flat, const FlatNode* top, const ZEVA_FeaturesI& shape, float a, float b,
                     const WalkPicture& pic, uint8_t* codes);
