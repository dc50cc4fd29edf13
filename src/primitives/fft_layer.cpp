// Two-dimensional real FFT of float images in the packed spectrum layout,
// computed in double precision by the FFT package. The tables of a FFTbuf
// are built when it is created and only read afterwards; each transform
// works in row arrays and a work area of its own thread, so transforms on
// one FFTbuf may run at the same time.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "primitives/fft2d.h"
#include "zeva.hpp"

namespace {

constexpr int kBadArgument = -3;
constexpr int kMaxSide = 1 << 24;
constexpr int64_t kMaxPoints = int64_t(1) << 28;

bool power_of_two(int v) { return v >= 2 && v <= kMaxSide && (v & (v - 1)) == 0; }

// Per-thread row arrays (H rows of W doubles) and package work area.
struct Rows {
    std::vector<double> data;
    std::vector<double*> rows;
    std::vector<double> t;
    double** prepare(int W, int H) {
        data.resize(size_t(W) * size_t(H));
        rows.resize(size_t(H));
        t.resize(size_t(8) * size_t(H));
        for (int r = 0; r < H; ++r) rows[size_t(r)] = data.data() + int64_t(r) * W;
        return rows.data();
    }
};

Rows& thread_rows() {
    thread_local Rows rows;
    return rows;
}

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
    fft2d::prepare_tables(W > H ? W : H, buf->ip, buf->w);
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
    const int W = buf->width, H = buf->height;
    Rows& work = thread_rows();
    double** a = work.prepare(W, H);
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) a[r][c] = data[int64_t(r) * W + c];
    fft2d::rdft2d(H, W, 1, a, work.t.data(), buf->ip, buf->w);
    // The package's imaginary parts belong to the positive exponent: negate
    // them for the negative-exponent spectrum of the packed layout.
    for (int r = 0; r < H; ++r) {
        float* p = data + int64_t(r) * W;
        for (int c = 1; c + 1 < W; c += 2) {
            p[c] = float(a[r][c + 1]);
            p[c + 1] = -float(a[r][c + 2]);
        }
    }
    data[0] = float(a[0][0]);
    data[W - 1] = float(a[0][1]);
    for (int r = 1; r < H; ++r) {
        float* p = data + int64_t(r) * W;
        if (r % 2 == 1) {
            p[0] = float(a[(r + 1) / 2][0]);
            p[W - 1] = float(a[H - (r + 1) / 2][1]);
        } else {
            p[0] = -float(a[r / 2][1]);
            p[W - 1] = float(a[H - r / 2][0]);
        }
    }
    return 0;
}

int FFTInv_PackToR(float* data, int /*step*/, FFTbuf* buf) {
    if (!data || !buf) return kBadArgument;
    const int W = buf->width, H = buf->height;
    Rows& work = thread_rows();
    double** a = work.prepare(W, H);
    for (int r = 0; r < H; ++r) {
        const float* p = data + int64_t(r) * W;
        for (int c = 1; c + 1 < W; c += 2) {
            a[r][c + 1] = p[c];
            a[r][c + 2] = -double(p[c + 1]);
        }
    }
    a[0][0] = data[0];
    a[0][1] = data[W - 1];
    for (int r = 1; r < H; ++r) {
        const float* p = data + int64_t(r) * W;
        if (r % 2 == 1) {
            a[(r + 1) / 2][0] = p[0];
            a[H - (r + 1) / 2][1] = p[W - 1];
        } else {
            a[r / 2][1] = -double(p[0]);
            a[H - r / 2][0] = p[W - 1];
        }
    }
    fft2d::rdft2d(H, W, -1, a, work.t.data(), buf->ip, buf->w);
    const float s = 2.0f / float(H) / float(W);
    for (int r = 0; r < H; ++r) {
        float* p = data + int64_t(r) * W;
        for (int c = 0; c < W; ++c) p[c] = float(a[r][c]) * s;
    }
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
