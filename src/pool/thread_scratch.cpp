#include "pool/thread_scratch.h"

#include <vector>

namespace {

// Floats the scratch starts with: a 7-row band of a 1024-pixel canvas's
// three channels needs 21,819.
constexpr size_t kUsualFloats = size_t(32) << 10;

std::vector<float>& scratch() {
    thread_local std::vector<float> s;
    return s;
}

}  // namespace

float* thread_scratch_floats(size_t n) {
    std::vector<float>& s = scratch();
    if (s.size() < n) s.resize(n, 0.f);
    return s.data();
}

void prepare_thread_scratch() { thread_scratch_floats(kUsualFloats); }
