// Two-dimensional real FFT of float images in the packed spectrum layout,
// computed in double precision with the FFT package's conventions. The
// tables of a FFTbuf are built when it is created and only read
// afterwards; each transform works in scratch of its own thread, so
// transforms on one FFTbuf may run at the same time.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "primitives/fft2d.h"
#include "primitives/fft_packed.h"
#include "zeva.hpp"

namespace {

constexpr int kBadArgument = -3;
constexpr int kMaxSide = 1 << 24;
constexpr int64_t kMaxPoints = int64_t(1) << 28;

bool power_of_two(int v) { return v >= 2 && v <= kMaxSide && (v & (v - 1)) == 0; }

}  // namespace

int FFTInitAlloc(int W, int H, FFTbuf** out) {
    if (!out) return kBadArgument;
    *out = nullptr;
    if (!power_of_two(W) || !power_of_two(H) || int64_t(W) * H > kMaxPoints) return kBadArgument;
    const int big = W / 2 > H ? W / 2 : H;
    const size_t tLen = size_t(8) * size_t(H);
    const size_t ipLen = size_t(std::floor(std::sqrt(float(big)) + 2.0f)) + 1;
    const size_t wLen = size_t(W / 4 + (H / 2 > W / 4 ? H / 2 : W / 4));
    FFTbuf* buf = static_cast<FFTbuf*>(std::calloc(1, sizeof(FFTbuf)));
    if (!buf) throw std::bad_alloc();
    buf->t = static_cast<double*>(std::calloc(tLen, sizeof(double)));
    buf->ip = static_cast<int*>(std::calloc(ipLen, sizeof(int)));
    buf->w = static_cast<double*>(std::calloc(wLen, sizeof(double)));
    if (!buf->t || !buf->ip || !buf->w) {
        FFTFree(&buf);
        throw std::bad_alloc();
    }
    buf->width = W;
    buf->height = H;
    buf->ip[0] = 0;
    *out = buf;
    return 0;
}

int FFTFree(FFTbuf** buf) {
    if (!buf || !*buf) return 0;
    FFTbuf* b = *buf;
    std::free(b->t);
    std::free(b->ip);
    std::free(b->w);
    std::free(b);
    return 0;
}

int FFTFwd_RToPack(float* data, int /*step*/, FFTbuf* buf) {
    if (!data || !buf) return kBadArgument;
    fft2d::detail::packed_forward(data, buf->height, buf->width);
    return 0;
}

int FFTInv_PackToR(float* data, int /*step*/, FFTbuf* buf) {
    if (!data || !buf) return kBadArgument;
    const int W = buf->width, H = buf->height;
    fft2d::detail::packed_inverse(data, H, W, 2.0f / float(H) / float(W));
    return 0;
}

int MulPack(const float* src1, const float* src2, float* dst, int W, int H) {
    if (!src1 || !src2 || !dst || W < 2 || H < 2) return kBadArgument;
    auto at = [W](int r, int c) { return int64_t(r) * W + c; };
    // Every product reads its inputs before it writes, so dst may be a source.
    for (const int64_t i : {at(0, 0), at(0, W - 1), at(H - 1, 0), at(H - 1, W - 1)}) dst[i] = src1[i] * src2[i];
    for (int r = 0; r < H; ++r) {
        const float* a = src1 + at(r, 0);
        const float* b = src2 + at(r, 0);
        float* d = dst + at(r, 0);
        for (int c = 1; c + 2 < W; c += 2) {
            const float ar = a[c], ai = a[c + 1], br = b[c], bi = b[c + 1];
            d[c] = ar * br - ai * bi;
            d[c + 1] = ar * bi + ai * br;
        }
    }
    for (const int c : {0, W - 1})
        for (int r = 1; r + 2 < H; r += 2) {
            const float ar = src1[at(r, c)], ai = src1[at(r + 1, c)], br = src2[at(r, c)], bi = src2[at(r + 1, c)];
            dst[at(r, c)] = ar * br - ai * bi;
            dst[at(r + 1, c)] = ar * bi + ai * br;
        }
    return 0;
}

int MulPackI(const float* src, float* srcDst, int W, int H) { return MulPack(src, srcDst, srcDst, W, H); }
