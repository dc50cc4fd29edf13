// The plain kernels of the runner (the "none" delegate): straightforward
// loops in TensorFlow Lite's own summation order. The fast kernels are
// checked against them.
#pragma once

#include "tflite/graph.h"

namespace zeva {
namespace tfl {

// Runs one operator of `graph`, reading its inputs and writing its output.
void run_reference(Graph& graph, const Operator& op);

}  // namespace tfl
}  // namespace zeva
