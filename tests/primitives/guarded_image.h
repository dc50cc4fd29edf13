// Test buffers for the pixel primitives: an image with padded rows and
// guard bytes before, after and between its rows, so that a write outside
// the w x h pixels shows up; plus random sizes and fills.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace primtest {

constexpr unsigned char kGuard = 0xA5;
constexpr int kGuardBytes = 64;

template <class T>
struct Guarded {
    int w = 0, h = 0, c = 1;  // pixels a row, rows, values a pixel
    int pad = 0;              // extra elements at the end of each row
    std::vector<unsigned char> mem;

    Guarded(int w_, int h_, int c_ = 1, int pad_ = 3) : w(w_), h(h_), c(c_), pad(pad_) {
        mem.assign(kGuardBytes * 2 + bytes(), kGuard);
    }
    int step() const { return w * c + pad; }                // in elements
    int step_bytes() const { return step() * int(sizeof(T)); }
    size_t bytes() const { return size_t(step()) * size_t(h < 1 ? 1 : h) * sizeof(T); }
    T* data() { return reinterpret_cast<T*>(mem.data() + kGuardBytes); }
    T* row(int y) { return data() + int64_t(y) * step(); }
    T& at(int x, int y, int k = 0) { return row(y)[x * c + k]; }

    // Random values everywhere inside the w x h pixels.
    template <class Rng>
    void randomize(Rng& rng, double lo = 0, double hi = 255) {
        std::uniform_real_distribution<double> d(lo, hi);
        for (int y = 0; y < h; ++y)
            for (int i = 0; i < w * c; ++i) row(y)[i] = T(d(rng));
    }
    void fill(T v) {
        for (int y = 0; y < h; ++y)
            for (int i = 0; i < w * c; ++i) row(y)[i] = v;
    }
    // True when every byte outside the pixels still holds the guard.
    bool guards_intact() const {
        const unsigned char* m = mem.data();
        for (int i = 0; i < kGuardBytes; ++i)
            if (m[i] != kGuard || m[mem.size() - 1 - i] != kGuard) return false;
        const size_t rowBytes = size_t(w) * c * sizeof(T), stepBytes = size_t(step()) * sizeof(T);
        for (int y = 0; y < h; ++y)
            for (size_t b = rowBytes; b < stepBytes; ++b)
                if (m[kGuardBytes + y * stepBytes + b] != kGuard) return false;
        if (h < 1)
            for (size_t b = 0; b < stepBytes; ++b)
                if (m[kGuardBytes + b] != kGuard) return false;
        return true;
    }
};

// The sizes every comparison runs over: single pixels, single rows and
// columns, odd widths and a few larger ones.
struct Dim {
    int w, h;
};
inline std::vector<Dim> test_sizes() {
    return {{1, 1}, {1, 7}, {9, 1}, {2, 2}, {3, 5}, {17, 3}, {31, 9}, {64, 16}, {33, 40}};
}

}  // namespace primtest
