// Logarithmic frequency-pyramid illumination normalisation: three levels of
// eight orientation bands, the finest level thresholded and clipped.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "zeva.hpp"

namespace {

// Horizontal frequency u and row index t of packed cell (row r, column j).
void packed_frequency(int r, int j, int W, int H, int& u, int& t, bool& imaginary) {
    // Interior columns hold (real, imaginary) pairs of horizontal frequency u = (j + 1) / 2 for
    // every row, so t is the row itself: j = 1 is the real part of u = 1, j = 2 its imaginary
    // part, j = 3 the real part of u = 2.
    if (j > 0 && j < W - 1) {
        u = (j + 1) / 2;
        t = r;
        imaginary = (j % 2) == 0;
        return;
    }
    // Column 0 carries u = 0 and column W - 1 carries u = W / 2; these two columns pack their
    // vertical frequencies down the rows the same way, the first row t = 0 and the last row t = H
    // / 2.
    u = j == 0 ? 0 : W / 2;
    if (W == 1) u = 0;
    if (r == 0) {
        t = 0;
        imaginary = false;
    } else if (r == H - 1) {
        t = H / 2;
        imaginary = false;
    } else {
        t = (r + 1) / 2;
        imaginary = (r % 2) == 0;
    }
}

// Writes gain(u, t) into every real cell and zero into every imaginary cell, so each mask is one
// real gain per frequency in the packed layout.
template <class Gain>
void fill_mask(float* mask, int W, int H, Gain gain) {
    for (int r = 0; r < H; ++r)
        for (int j = 0; j < W; ++j) {
            int u, t;
            bool imaginary;
            packed_frequency(r, j, W, H, u, t, imaginary);
            mask[size_t(r) * W + j] = imaginary ? 0.0f : gain(u, t);
        }
}

// Accepts only square sides from 2 to 16384 that are powers of two: 256 passes, while 200 fails
// because 200 & 199 is nonzero.
bool square_power_of_two(int w, int h) { return w == h && w >= 2 && w <= (1 << 14) && (w & (w - 1)) == 0; }

}  // namespace

void MakeFilters(float* (*levelMasks)[3], float** orientationMasks, int width, int height, FFT2DSpec_R_32f*) {
    const int W = width, H = height;
    for (int i = 0; i < 3; ++i) {
        // Cutoffs halve per level: for W = H = 256, fc is 64, 32 and 16. Rows t >= H - fr are
        // negative vertical frequencies, which keeps the low pass symmetric. The high mask is its
        // complement, so low plus high is 1 at every cell.
        const int fc = (W / 4) >> i, fr = (H / 4) >> i;
        auto low = [&](int u, int t) { return (u < fc && (t < fr || t >= H - fr)) ? 1.0f : 0.0f; };
        fill_mask(levelMasks[0][i], W, H, low);
        fill_mask(levelMasks[1][i], W, H, [&](int u, int t) { return 1.0f - low(u, t); });
    }
    // Each orientation is a wedge where A / B lies in [0, tan(pi / 8)), matching the pi / 8 step
    // of theta below; the small subtraction keeps the upper edge open.
    const float limit = std::tan(0.3926991f) - 1e-5f;
    for (int j = 0; j < 8; ++j) {
        const float theta = float(j) * 3.1415927f * 0.125f;
        const float s = std::sin(theta), c = std::cos(theta);
        fill_mask(orientationMasks[j], W, H, [&](int u, int t) {
            // Rows at or past H / 2 are negative frequencies: with H = 256, t = 200 gives v = -56.
            const float v = float(t < H / 2 ? t : t - H);
            const float A = s * v + float(u) * c, B = v * c - float(u) * s;
            // Only the zero-frequency cell has A and B both near zero, and it gets this same gain
            // in all eight masks.
            if (std::fabs(A) < 1e-5f && std::fabs(B) < 1e-5f) return 0.35355338f;
            if (std::fabs(B) > 1e-5f) {
                const float q = A / B;
                if (q > -1e-5f && q < limit) return 1.0f;
            }
            return 0.0f;
        });
    }
}

void PyramidTransform(float* spectrum, float* (*levelMasks)[3], float** orientationMasks, int width, int height,
                      FFT2DSpec_R_32f*, float* (*band)[8], float* residual) {
    const size_t n = size_t(width) * height;
    std::vector<float> y(n);
    // The residual is copied into y before it is low-passed, so each level's bands come from the
    // high pass of what the previous level left. After three levels the residual holds only the
    // coarsest low pass.
    std::copy(spectrum, spectrum + n, residual);
    for (int i = 0; i < 3; ++i) {
        std::copy(residual, residual + n, y.begin());
        MulPackI(levelMasks[0][i], residual, width, height);
        MulPackI(levelMasks[1][i], y.data(), width, height);
        for (int j = 0; j < 8; ++j) MulPack(y.data(), orientationMasks[j], band[i][j], width, height);
    }
}

void ReduceIlluminationAndNoise(float* (*band)[8], float*, int width, int height, FFT2DSpec_R_32f* spec) {
    const size_t n = size_t(width) * height;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 8; ++j) FFTInv_PackToR(band[i][j], width * 4, spec);
    for (size_t p = 0; p < n; ++p) {
        float M = 0.0f;
        // At each pixel of the finest level, if no orientation reaches 0.005 in magnitude, all
        // eight values become zero; otherwise each is clipped to [-0.4, 0.4].
        for (int j = 0; j < 8; ++j) M = std::max(M, std::fabs(band[0][j][p]));
        for (int j = 0; j < 8; ++j) {
            float& v = band[0][j][p];
            v = M < 0.005f ? 0.0f : std::clamp(v, -0.4f, 0.4f);
        }
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 8; ++j) FFTFwd_RToPack(band[i][j], width * 4, spec);
}

void InvPyramidTransform(float* spectrum, float* (*levelMasks)[3], float** orientationMasks, int width, int height,
                         FFT2DSpec_R_32f*, float* (*band)[8], float* residual) {
    const size_t n = size_t(width) * height;
    std::vector<float> x(residual, residual + n), s(n), t(n);
    // Rebuilds from the coarsest level down, reversing the forward order: low-pass the running
    // sum, then add the high-passed sum of that level's orientation-weighted bands.
    for (int i = 2; i >= 0; --i) {
        MulPackI(levelMasks[0][i], x.data(), width, height);
        std::fill(s.begin(), s.end(), 0.0f);
        for (int j = 0; j < 8; ++j) {
            MulPack(band[i][j], orientationMasks[j], t.data(), width, height);
            for (size_t p = 0; p < n; ++p) s[p] += t[p];
        }
        MulPackI(levelMasks[1][i], s.data(), width, height);
        for (size_t p = 0; p < n; ++p) x[p] += s[p];
    }
    std::copy(x.begin(), x.end(), spectrum);
}

void IlluminationReflactanceDecomposition_ppp(unsigned char* image, int width, int height) {
    // Any other size, a null image or a failed FFT setup leaves the image untouched.
    if (!image || !square_power_of_two(width, height)) return;
    const int side = width;
    const size_t n = size_t(side) * side;
    FFTbuf* spec = nullptr;
    if (FFTInitAlloc(side, side, &spec) != 0 || !spec) return;
    std::vector<float> F(n);
    // Adding 1 keeps black pixels finite: 0 maps to log 1 = 0 and 255 maps to log 256.
    for (size_t i = 0; i < n; ++i) F[i] = std::log(float(image[i]) + 1.0f);
    FFTFwd_RToPack(F.data(), side * 4, spec);

    // One block holds 6 level masks, 8 orientation masks, 24 bands and the residual, handed out n
    // floats at a time by take in that order.
    std::vector<float> store((6 + 8 + 24 + 1) * n);
    float* next = store.data();
    auto take = [&] {
        float* p = next;
        next += n;
        return p;
    };
    float* level[2][3];
    float* orient[8];
    float* band[3][8];
    for (auto& row : level)
        for (auto& p : row) p = take();
    for (auto& p : orient) p = take();
    for (auto& row : band)
        for (auto& p : row) p = take();
    float* residual = take();

    MakeFilters(level, orient, side, side, spec);
    PyramidTransform(F.data(), level, orient, side, side, spec, band, residual);
    ReduceIlluminationAndNoise(band, nullptr, side, side, spec);
    InvPyramidTransform(F.data(), level, orient, side, side, spec, band, residual);
    FFTInv_PackToR(F.data(), side * 4, spec);
    for (size_t i = 0; i < n; ++i) {
        // Undoes the log and the +1: F = ln 101 gives e = 101 and pixel value 100.
        const float e = std::exp(F[i]);
        // Compared as a float first: inf and NaN never reach the int conversion.
        if (e >= 256.0f)
            image[i] = 255;
        else if (!(e >= 1.0f))
            image[i] = 0;
        else
            image[i] = (unsigned char)(int(e) - 1);
    }
    FFTFree(&spec);
}
