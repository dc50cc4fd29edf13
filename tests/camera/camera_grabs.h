// Grabs for the camera tests: the latest frame's JPEG bytes as a vector.
#pragma once

#include <cstdint>
#include <vector>

#include "zeva.h"

namespace camtest {

// The bytes of the latest frame, empty when the grab fails; its status goes
// to *status when given.
inline std::vector<uint8_t> GrabJpeg(ZEVA_CameraHandle cam, int* status = nullptr) {
    char* data = nullptr;
    int length = 0;
    const int s = ZEVA_GrabMJpegFrame(cam, &data, &length);
    if (status) *status = s;
    std::vector<uint8_t> out;
    if (s == ZEVA_SUCCESS) out.assign(data, data + length);
    ZEVA_FreeMJpegFrame(&data);
    return out;
}

}  // namespace camtest
