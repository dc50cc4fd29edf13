// Files embedded into the library at build time (cmake/Embed.cmake's
// zeva_embed). ZEVA_EMBEDDED(sym) declares the two symbols of one file;
// embedded_bytes(sym, sym##_end) gives its bytes.
#pragma once

#include <cstddef>

#define ZEVA_EMBEDDED(symbol)                          \
    extern "C" const unsigned char symbol[];           \
    extern "C" const unsigned char symbol##_end[]

namespace zeva {

struct EmbeddedBytes {
    const unsigned char* data;
    size_t size;
};

inline EmbeddedBytes embedded_bytes(const unsigned char* begin, const unsigned char* end) {
    return {begin, size_t(end - begin)};
}

}  // namespace zeva
