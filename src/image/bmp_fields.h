// Little-endian header fields of BMP files, read under the SafeFread rule
// (no read once the stream is at end of file). Shared by the reader and the
// header peeks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "zeva.hpp"

namespace zeva {
namespace bmp {

template <class T>
bool ReadField(FILE* file, T& value) {
    uint8_t bytes[sizeof(T)];
    if (!SafeFread(reinterpret_cast<char*>(bytes), sizeof(T), 1, file)) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t(bytes[i]) << (8 * i);
    value = static_cast<T>(v);
    return true;
}

}  // namespace bmp
}  // namespace zeva
