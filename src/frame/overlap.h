// Whether buffers the host passes to one call share bytes. The exported
// functions refuse outputs that would overwrite one another, or inputs they
// have yet to read, before they write anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace zeva {

// A host buffer: its first byte and its length in bytes. A null buffer, or
// one of no bytes, shares no byte with any other.
struct HostBytes {
    const void* at;
    size_t length;
};

// The buffer of one object, e.g. Bytes(count) for an int* count.
template <class T>
HostBytes Bytes(const T* object) {
    return {object, sizeof(T)};
}

// A buffer whose length the host gives as a signed size: none when negative.
inline HostBytes Bytes(const void* at, int64_t length) { return {at, length > 0 ? size_t(length) : 0}; }

// True when [a, a + aBytes) and [b, b + bBytes) share a byte. A range that
// would run past the end of the address space ends there.
inline bool Overlap(const void* a, size_t aBytes, const void* b, size_t bBytes) {
    if (!a || !b || aBytes == 0 || bBytes == 0) return false;
    const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    const uintptr_t xEnd = aBytes > UINTPTR_MAX - x ? UINTPTR_MAX : x + aBytes;
    const uintptr_t yEnd = bBytes > UINTPTR_MAX - y ? UINTPTR_MAX : y + bBytes;
    return x < yEnd && y < xEnd;
}

inline bool Overlap(HostBytes a, HostBytes b) { return Overlap(a.at, a.length, b.at, b.length); }

// True when any two of the buffers share a byte.
inline bool AnyOverlap(std::initializer_list<HostBytes> buffers) {
    for (const HostBytes* a = buffers.begin(); a != buffers.end(); ++a)
        for (const HostBytes* b = a + 1; b != buffers.end(); ++b)
            if (Overlap(*a, *b)) return true;
    return false;
}

// True when any two of the objects share a byte, e.g. ObjectsOverlap(x1,
// y1, x2, y2) for four int outputs; a null pointer shares none.
template <class... T>
bool ObjectsOverlap(const T*... objects) {
    return AnyOverlap({Bytes(objects)...});
}

}  // namespace zeva
