// Interpolated circular LBP codes (radius 2) and dense local code histograms.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "pool/parallel_for.h"
#include "zeva.hpp"

namespace {

constexpr int kMaxSamples = 8;

// Sample j around coordinate m: m + 2 cos(2 pi j / 8) + 1e-6 (resp. sin),
// rounded to float. One expression for every m, so images of any size get
// the same coordinates a table of the first 128 would hold.
float sample_x(int m, int j) { return float(double(m) + 2.0 * std::cos(2.0 * M_PI * j / 8.0) + 0.000001); }
float sample_y(int m, int j) { return float(double(m) + 2.0 * std::sin(2.0 * M_PI * j / 8.0) + 0.000001); }

// Code of a P-bit pattern: 1 all zeros, 2 all ones, n + (P-1) s + 2 for a
// single cyclic run of n ones starting at bit s, 0 otherwise.
int pattern_code(unsigned bits, int P) {
    const unsigned all = (1u << P) - 1;
    if (bits == 0) return 1;
    if (bits == all) return 2;
    int start = -1, runs = 0;
    for (int b = 0; b < P; ++b) {
        const bool cur = (bits >> b) & 1u;
        const bool prev = (bits >> ((b + P - 1) % P)) & 1u;
        if (cur && !prev) {
            ++runs;
            start = b;
        }
    }
    if (runs != 1) return 0;
    int n = 0;
    for (int b = 0; b < P; ++b) n += (bits >> b) & 1u;
    return n + (P - 1) * start + 2;
}

struct Sampling {
    int dx0, dy0;  // offset of the top-left pixel of the 2 x 2 cell
    float w00, w10, w01, w11;
};

inline float bilinear(const unsigned char* img, int width, int x0, int y0, int x1, int y1, float fx, float fy) {
    const float w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
    return img[y0 * width + x0] * w00 + img[y0 * width + x1] * w10 + img[y1 * width + x0] * w01 +
           img[y1 * width + x1] * w11;
}

// sx[8 m + j] = sample_x(m, j), sy[8 m + j] = sample_y(m, j).
int border_code(const unsigned char* img, int width, int height, int x, int y, int P, const int* table,
                const float* sx, const float* sy) {
    const double c = double(img[y * width + x]) + 0.000001;
    unsigned bits = 0;
    for (int j = 0; j < P; ++j) {
        const float X = sx[8 * x + j], Y = sy[8 * y + j];
        const int t = int(X), u = int(Y);
        const int x0 = std::clamp(t, 0, width - 1), x1 = std::clamp(t + 1, 0, width - 1);
        const int y0 = std::clamp(u, 0, height - 1), y1 = std::clamp(u + 1, 0, height - 1);
        const float v = bilinear(img, width, x0, y0, x1, y1, X - float(t), Y - float(u));
        if (double(v) > c) bits |= 1u << j;
    }
    return table[bits];
}

}  // namespace

void Calc_LBPInter(unsigned char* image, int* codes, int width, int height, int samples, int /*radius*/) {
    if (!image || !codes || width < 1 || height < 1) return;
    const size_t n = size_t(width) * size_t(height);
    if (samples <= 0) {
        std::fill(codes, codes + n, 1);
        return;
    }
    const int P = std::min(samples, kMaxSamples);
    std::vector<int> table(size_t(1) << P);
    for (unsigned b = 0; b < table.size(); ++b) table[b] = pattern_code(b, P);

    // The sample coordinates of every column and row, from the one expression.
    std::vector<float> sx(size_t(width) * 8), sy(size_t(height) * 8);
    for (int m = 0; m < width; ++m)
        for (int j = 0; j < P; ++j) sx[size_t(m) * 8 + j] = sample_x(m, j);
    for (int m = 0; m < height; ++m)
        for (int j = 0; j < P; ++j) sy[size_t(m) * 8 + j] = sample_y(m, j);
    for (int y = 0; y < height; ++y) {
        const bool borderRow = y < 2 || y > height - 4;
        for (int x = 0; x < width; ++x)
            if (borderRow || x < 2 || x > width - 4)
                codes[size_t(y) * width + x] =
                    border_code(image, width, height, x, y, P, table.data(), sx.data(), sy.data());
    }

    // Interior pixels share the offsets and weights of coordinate 2.
    Sampling s[kMaxSamples];
    for (int j = 0; j < P; ++j) {
        const float X = sample_x(2, j), Y = sample_y(2, j);
        const int t = int(X), u = int(Y);
        const float fx = X - float(t), fy = Y - float(u);
        s[j] = {t - 2, u - 2, (1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
    }
    // A sample v is brighter when double(v) > c + 0.000001; for a float v that
    // is v > the largest float not above c + 0.000001, a float comparison.
    float brighter[256];
    for (int c = 0; c < 256; ++c) {
        const double d = double(c) + 0.000001;
        float f = float(d);
        if (double(f) > d) f = std::nextafter(f, -1.0f);
        brighter[c] = f;
    }
    struct _TaskRunner_ : mt_Task {
        const unsigned char* img;
        int* codes;
        int width, P;
        const Sampling* s;
        const int* table;
        const float* brighter;
        // One row's pixels x = 2 .. width - 4, in chunks; each sample runs
        // across the chunk's pixels.
        void run(int y) override {
            constexpr int kChunk = 128;
            float threshold[kChunk];
            unsigned bits[kChunk];
            const unsigned char* row = img + size_t(y) * width;
            int* out = codes + size_t(y) * width;
            for (int x0 = 2; x0 <= width - 4; x0 += kChunk) {
                const int m = std::min(kChunk, width - 3 - x0);
                for (int i = 0; i < m; ++i) {
                    threshold[i] = brighter[row[x0 + i]];
                    bits[i] = 0;
                }
                for (int j = 0; j < P; ++j) {
                    const unsigned char* __restrict p = row + ptrdiff_t(s[j].dy0) * width + x0 + s[j].dx0;
                    const unsigned char* __restrict q = p + width;
                    const float w00 = s[j].w00, w10 = s[j].w10, w01 = s[j].w01, w11 = s[j].w11;
                    const unsigned bit = 1u << j;
                    for (int i = 0; i < m; ++i) {
                        const float v = float(p[i]) * w00 + float(p[i + 1]) * w10 + float(q[i]) * w01 + float(q[i + 1]) * w11;
                        bits[i] |= v > threshold[i] ? bit : 0u;
                    }
                }
                for (int i = 0; i < m; ++i) out[x0 + i] = table[bits[i]];
            }
        }
    } runner;
    runner.img = image;
    runner.codes = codes;
    runner.width = width;
    runner.P = P;
    runner.s = s;
    runner.table = table.data();
    runner.brighter = brighter;
    if (height - 3 > 2) runner.execute(2, height - 3);
}

void MakeHist(int* codes, int* hist, int width, int height, int codeCount, int windowWidth, int windowHeight) {
    if (!codes || !hist || width < 1 || height < 1 || codeCount < 1) return;
    const size_t layer = size_t(width) * size_t(height);
    std::fill(hist, hist + layer * size_t(codeCount), 0);
    const int hw = windowWidth / 2, hh = windowHeight / 2;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const size_t at = size_t(y) * width + x;
            for (int yy = y - hh; yy <= y + hh; ++yy) {
                const int cy = std::clamp(yy, 0, height - 1);
                for (int xx = x - hw; xx <= x + hw; ++xx) {
                    const int code = codes[size_t(cy) * width + std::clamp(xx, 0, width - 1)];
                    if (code >= 0 && code < codeCount) ++hist[at + layer * size_t(code)];
                }
            }
        }
}
