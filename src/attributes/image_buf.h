// One-channel pixel buffer of the attribute unit: rows from the top of the
// picture down, `stride` elements apart.
#pragma once

#include <cstdint>
#include <vector>

#include "zeva.h"

template <class T>
struct ImageBuf {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<T> pixels;

    void resize(int w, int h) {
        width = w;
        height = h;
        stride = w;
        pixels.assign(size_t(w > 0 ? w : 0) * size_t(h > 0 ? h : 0), T());
    }
    T& at(int x, int y) { return pixels[size_t(y) * size_t(stride) + size_t(x)]; }
    const T& at(int x, int y) const { return pixels[size_t(y) * size_t(stride) + size_t(x)]; }

    // Byte buffers only: the grey 8-bit pixels of an image handle (colour
    // images are converted by ZEVA_SaveImageToBuffer). Returns the status of
    // the first failing image call.
    int FromImage(ZEVA_ImageHandle handle);
};

using ByteImageBuf = ImageBuf<uint8_t>;
using CodeImageBuf = ImageBuf<int>;
using FloatImageBuf = ImageBuf<float>;
