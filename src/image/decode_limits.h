// The largest pixel buffer a decoder may allocate for a picture read from
// outside bytes. Sizes are checked against it, in 64-bit arithmetic, before
// anything is allocated.
#pragma once

#include <cstdint>

namespace zeva {

// Bytes; a buffer must stay below this. 2^31 unless lowered.
int64_t decode_byte_limit();

// Lowers (or restores) the limit; the fuzz targets use it to keep their
// memory small. Values outside 1 .. 2^31 select 2^31.
void set_decode_byte_limit(int64_t bytes);

// True when width x height pixels of bytesPerPixel bytes, with rows padded
// to rowPadPixels extra pixels, fit below the limit; false for a width or
// height below 1.
bool decode_size_allowed(int64_t width, int64_t height, int64_t bytesPerPixel, int64_t rowPadPixels = 31);

// While one lives on a thread, the decoders of that thread allow a picture
// only when `copies` buffers of its size fit below the limit together: a
// load that keeps a second copy (a bitmap and its image, a picture and its
// turned form) stays within the limit as a whole.
class ScopedDecodeCopies {
public:
    explicit ScopedDecodeCopies(int copies);
    ~ScopedDecodeCopies();
    ScopedDecodeCopies(const ScopedDecodeCopies&) = delete;
    ScopedDecodeCopies& operator=(const ScopedDecodeCopies&) = delete;

private:
    int previous_;
};

}  // namespace zeva
