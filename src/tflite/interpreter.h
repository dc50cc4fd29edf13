// One built TensorFlow Lite model, ready to run: the graph read from the
// flat buffer, its activation buffers, and the kernels of its delegate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tflite/fast_kernels.h"
#include "tflite/graph.h"

namespace zeva {
namespace tfl {

enum class Kernels { Reference, Fast };

class Interpreter {
public:
    // Reads, checks and allocates the model in `bytes` (which need not
    // outlive the interpreter: constants are copied). Null, with the reason
    // in `error`, when the model is refused.
    static std::unique_ptr<Interpreter> build(const uint8_t* bytes, size_t size, Kernels kernels, std::string& error);

    // Runs every operator in order.
    void invoke();

    const std::vector<int>& inputs() const { return graph_.inputs; }
    const std::vector<int>& outputs() const { return graph_.outputs; }
    Tensor* tensor(int index) {
        return index >= 0 && size_t(index) < graph_.tensors.size() ? &graph_.tensors[size_t(index)] : nullptr;
    }
    Kernels kernels() const { return kernels_; }
    const Graph& graph() const { return graph_; }

private:
    Interpreter() = default;
    Graph graph_;
    Kernels kernels_ = Kernels::Reference;
    std::unique_ptr<FastKernels> fast_;
};

// Revision of the runner, shown in the version text.
extern const char kRunnerRevision[];

}  // namespace tfl
}  // namespace zeva
