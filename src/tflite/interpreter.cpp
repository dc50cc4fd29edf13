/*
 * Builds an interpreter by reading the model into its graph and, for the fast kernels, repacking
 * its convolution weights. invoke runs the operators once, in order.
 */
#include "tflite/interpreter.h"

#include "tflite/model_reader.h"
#include "tflite/reference_kernels.h"

namespace zeva {
namespace tfl {

std::unique_ptr<Interpreter> Interpreter::build(const uint8_t* bytes, size_t size, Kernels kernels, std::string& error) {
    std::unique_ptr<Interpreter> it(new Interpreter);
    // On refusal, the half-built interpreter is dropped and null is returned.
    if (!read_model(bytes, size, it->graph_, error)) return nullptr;
    it->kernels_ = kernels;
    if (kernels == Kernels::Fast) it->fast_.reset(new FastKernels(it->graph_));
    return it;
}

void Interpreter::invoke() {
    for (size_t i = 0; i < graph_.operators.size(); ++i) {
        // FastKernels falls back to the plain kernels itself for operators it does not handle.
        if (fast_) fast_->run(graph_, i);
        else run_reference(graph_, graph_.operators[i]);
    }
}

}  // namespace tfl
}  // namespace zeva
