/*
 * Shape failures print, flush, then throw std::logic_error; ReLU zeroes each negative tensor value
 * in place.
 */
#include "detection/cnn_types.h"

#include <cstdio>

void network_failure(const char* message) {
    std::printf("%s\n", message);
    std::fflush(stdout);
    throw std::logic_error(message);
}

void ReLU(Tensor3& t) {
    for (float& v : t.data)
        if (v < 0.f) v = 0.f;
}
