// The face detector's network: one forward pass over a square byte canvas,
// returning every prior box whose face score passes the floor, decoded.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "detection/cnn_types.h"
#include "detection/face_rect.h"

using DetectionLayers = std::map<std::string, CNN_Weights*>;

// The face-score floor of the heads: a prior box is a candidate only above it.
constexpr float kDetectionScoreFloor = 0.4f;

// Candidates of head 0, then head 1, then head 2, each in scan order (row,
// column, anchor). Heads 1 and 2 run only on canvases larger than 128 and
// 256. The canvas and the model are only read; `valid` is the picture's
// extent in the canvas' top-left corner.
// With `priorRows`, the prior-box row of every candidate is appended there.
std::vector<FaceRect> runDetectionCNN(const ImageBuff<unsigned char, 3>& canvas, const DetectionLayers& layers,
                                      const CNN_Weights* boxes, PointT<int> valid,
                                      std::vector<int>* priorRows = nullptr);

// Byte counts of the largest maps a pass over a canvas of side `side` holds
// at once: the canvas, the first pooling's output and the second layer's.
std::vector<size_t> detection_storage_sizes(const DetectionLayers& layers, int side);

// Float counts of the smaller maps a pass over a canvas of side `side` can
// hold at once (with its threads working side by side) besides the one it
// carries through the inception blocks: a block's pooled input and the
// outputs of its seven layers, then the outputs of the layers after the
// blocks and of the first head (one map for its two layers where they run
// as one), and the inputs padded for a layer's window meanwhile. Empty when
// a layer is missing.
std::vector<size_t> detection_map_floats(const DetectionLayers& layers, int side);

// Head k (0, 1 or 2) on its input tensor; appends its candidates to out.
void multiboxLayer(const Tensor3& t, int k, std::vector<FaceRect>& out, const DetectionLayers& layers,
                   const CNN_Weights* boxes, std::vector<int>* priorRows = nullptr);

// One inception block in place on a 128-channel interleaved tensor; w holds
// conv1 to conv7 of the block.
void inception_zxy(Tensor3& t, const CNN_Weights* const w[7]);

// Rectified pooling of a planar or interleaved tensor: 3 x 3 windows,
// stride 2, cut at the top and left edges; output 2D channels interleaved,
// the positive parts first, then the negated ones.
Tensor3 max_pool_layer_3x3_s2_with_CReLU(const Tensor3& t);

// 3 x 3 stride-1 max pooling of an interleaved tensor, the window cut to the
// tensor; keeps shape, layout and extent.
Tensor3 max_pool_3x3_s1(const Tensor3& t);
