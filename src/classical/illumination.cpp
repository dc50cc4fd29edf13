// Illumination normalisation: diffusion smoothing, self-quotient images and
// the patch-weighted quotient.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "classical/power_table.h"
#include "pool/page_memory.h"
#include "pool/thread_store.h"
#include "primitives/cpu_features.h"
#include "zeva.hpp"

namespace {

constexpr double kBorderFactor = 0.4975124378109453;    // 100 / 201
constexpr double kInteriorFactor = 0.24937655860349128;  // 100 / 401

}  // namespace

namespace classical {

// powers[D] = floor(D^0.45), D = 0..1000.
const unsigned char* powers() {
    PowerTable& table = powers_table();
    table.once.call([&] {
        table.values.resize(1001);
        for (int d = 0; d <= 1000; ++d) {
            int v = int(std::floor(std::pow(double(d), 0.45)));
            // Guard exact powers against a result just below the integer.
            while (std::pow(double(v + 1), 1.0 / 0.45) <= double(d) + 1e-9) ++v;
            table.values[d] = (unsigned char)v;
        }
    });
    return table.values.data();
}

}  // namespace classical

namespace {

// The 100 Jacobi steps of the diffusion, from `prev` (holding f) with the
// source term g; returns the buffer that holds the last step. Written once
// and compiled plain and for AVX2: the operations and their order are the
// same, so both give the same bits.
ZEVA_INLINE_BODY float* diffuse_body(const float* g, float* prev, float* next, int width, int height) {
    for (int it = 0; it < 100; ++it) {
        for (int y = 0; y < height; ++y) {
            const size_t r = size_t(y) * width;
            const float* __restrict gp = g + r;
            const float* __restrict p = prev + r;
            float* __restrict q = next + r;
            if (y == 0 || y == height - 1) {
                // Corners keep f; the rest of the row sees its left and right neighbours.
                q[0] = gp[0];
                for (int x = 1; x < width - 1; ++x) q[x] = gp[x] + float(double(p[x - 1] + p[x + 1]) * kBorderFactor);
                if (width > 1) q[width - 1] = gp[width - 1];
                continue;
            }
            q[0] = gp[0] + float(double(p[-width] + p[width]) * kBorderFactor);
            if (width == 1) continue;
            const float* __restrict up = p - width;
            const float* __restrict down = p + width;
            for (int x = 1; x < width - 1; ++x)
                q[x] = gp[x] + float(double(up[x] + down[x] + p[x - 1] + p[x + 1]) * kInteriorFactor);
            q[width - 1] = gp[width - 1] + float(double(up[width - 1] + down[width - 1]) * kBorderFactor);
        }
        std::swap(prev, next);
    }
    return prev;
}

float* diffuse_plain(const float* g, float* prev, float* next, int width, int height) {
    return diffuse_body(g, prev, next, width, height);
}

ZEVA_TARGET_AVX2 float* diffuse_avx2(const float* g, float* prev, float* next, int width, int height) {
    return diffuse_body(g, prev, next, width, height);
}

}  // namespace

void diffur(unsigned char* src, float* dst, int width, int height) {
    if (!src || !dst || width < 1 || height < 1) return;
    const size_t n = size_t(width) * height;
    // Face-sized images reuse the thread's buffers (nothing below runs a
    // parallel loop, so no other call can take them meanwhile); larger ones
    // get buffers of their own, which the thread does not keep.
    constexpr size_t kReusedPixels = 256 * 256;
    struct Reused {
        page_memory::Vector<float> buffers[3];
    };
    static zeva::ThreadLocal<Reused> reused;
    page_memory::Vector<float> own[3];
    page_memory::Vector<float>* buffers = n <= kReusedPixels ? reused.get().buffers : own;
    for (int i = 0; i < 3; ++i) buffers[i].resize(n);
    page_memory::Vector<float>& g = buffers[0];
    page_memory::Vector<float>& a = buffers[1];
    page_memory::Vector<float>& b = buffers[2];
    // 0 corner, 1 row border, 2 column border, 3 interior
    auto kind = [&](int x, int y) {
        const bool rowEdge = y == 0 || y == height - 1, colEdge = x == 0 || x == width - 1;
        if (rowEdge && colEdge) return 0;
        if (rowEdge) return 1;
        if (colEdge) return 2;
        return 3;
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const size_t i = size_t(y) * width + x;
            const float f = float(src[i]);
            const int k = kind(x, y);
            g[i] = k == 0 ? f : k == 3 ? f / 401.0f : f / 201.0f;
            a[i] = f;
        }
    const float* last = primitives::have_avx2() ? diffuse_avx2(g.data(), a.data(), b.data(), width, height)
                                                : diffuse_plain(g.data(), a.data(), b.data(), width, height);
    std::copy(last, last + n, dst);
}

void IlluminationReflactanceDecomposition(unsigned char* image, int width, int height) {
    if (!image || width < 1 || height < 1) return;
    const size_t n = size_t(width) * height;
    std::vector<float> L(n);
    diffur(image, L.data(), width, height);
    for (size_t i = 0; i < n; ++i) {
        if (image[i] == 0) continue;
        if (L[i] < 1e-8f) {
            image[i] = 255;
            continue;
        }
        const float q = float(image[i]) * 100.0f / L[i];
        image[i] = q < 255.0f ? (unsigned char)int(q) : 255;
    }
}

void IlluminationReflactanceDecomposition_pp(unsigned char* image, int width, int height) {
    IlluminationReflactanceDecomposition(image, width, height);
}

void IlluminationReflactanceDecomposition_p(unsigned char* image, int width, int height) {
    if (!image || width < 1 || height < 1) return;
    const size_t n = size_t(width) * height;
    const unsigned char* pw = classical::powers();
    auto at = [&](int x, int y) {
        return int(image[size_t(std::clamp(y, 0, height - 1)) * width + std::clamp(x, 0, width - 1)]);
    };
    std::vector<int> weightSum(n, 0), valueSum(n, 0), d(n), h(n);
    for (int dj = -2; dj <= 2; ++dj)
        for (int di = -2; di <= 2; ++di) {
            if (di == 0 && dj == 0) continue;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const int diff = at(x, y) - at(x + di, y + dj);
                    d[size_t(y) * width + x] = diff * diff;
                }
            // 5 x 5 box sums clipped to the image, rows then columns.
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    int s = 0;
                    for (int xx = std::max(0, x - 2); xx <= std::min(width - 1, x + 2); ++xx) s += d[size_t(y) * width + xx];
                    h[size_t(y) * width + x] = s;
                }
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    int D = 0;
                    for (int yy = std::max(0, y - 2); yy <= std::min(height - 1, y + 2); ++yy) D += h[size_t(yy) * width + x];
                    const int w = pw[std::min(D, 1000)];
                    const size_t i = size_t(y) * width + x;
                    weightSum[i] += w;
                    valueSum[i] += w * at(x + di, y + dj);
                }
        }
    for (size_t i = 0; i < n; ++i) {
        const int V = valueSum[i] < 2 ? 1 : valueSum[i];  // divisor at least 1
        const int v = std::min(255, (int(image[i]) * weightSum[i] * 128) / V);
        image[i] = (unsigned char)v;
    }
}
