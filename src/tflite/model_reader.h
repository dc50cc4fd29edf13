// Reads a TensorFlow Lite flat buffer into a Graph: the whole buffer is
// verified against the format, then everything the runner relies on is
// checked before anything is built (model version 3, operator codes, every
// index, constant sizes, supported operators and tensor kinds, operator
// order), and finally shapes are inferred operator by operator and the
// activation buffers allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tflite/graph.h"

namespace zeva {
namespace tfl {

// True with `graph` ready to run; false with the reason in `error`.
bool read_model(const uint8_t* bytes, size_t size, Graph& graph, std::string& error);

// Shape inference and allocation of every operator output (part of
// read_model; separate so that the checks can be tested alone).
bool infer_shapes(Graph& graph, std::string& error);

}  // namespace tfl
}  // namespace zeva
