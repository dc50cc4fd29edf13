// libFuzzer target: the TensorFlow Lite model reader on arbitrary bytes,
// and on the built-in liveness model with byte changes that the input
// describes. Whatever builds is run once when it is cheap.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "attributes/liveness_models.h"
#include "tflite/interpreter.h"

namespace {

void build_and_run(const uint8_t* data, size_t size, bool bothKernels) {
    for (auto kernels : {zeva::tfl::Kernels::Reference, zeva::tfl::Kernels::Fast}) {
        if (kernels == zeva::tfl::Kernels::Fast && !bothKernels) break;
        std::string error;
        auto it = zeva::tfl::Interpreter::build(data, size, kernels, error);
        if (!it) continue;
        if (it->graph().work < 2e6) it->invoke();
    }
}

const std::vector<uint8_t>& builtin_model() {
    static const std::vector<uint8_t> bytes = [] {
        buffer<unsigned long long> words = zeva::BuiltinLivenessWords();
        const auto* p = reinterpret_cast<const uint8_t*>(words.data());
        return std::vector<uint8_t>(p, p + words.size() * 8);
    }();
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every accepted model stays small enough to build and run quickly.
    zeva::tfl::set_activation_limit(size_t(1) << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    build_and_run(data, size, true);
    // Input as edits of a valid model: (3-byte offset, value) records.
    std::vector<uint8_t> model = builtin_model();
    if (model.empty()) return 0;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const size_t at = (size_t(data[i]) | size_t(data[i + 1]) << 8 | size_t(data[i + 2]) << 16) % model.size();
        model[at] = data[i + 3];
    }
    if (size >= 4) build_and_run(model.data(), model.size(), false);
    return 0;
}
