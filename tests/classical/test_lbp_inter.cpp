/*
 * Checks Calc_LBPInter and MakeHist from zeva.hpp against slow references written here.
 * reference_code maps a circular bit pattern to one of 59 codes for 8 bits. reference_pixel builds
 * one pixel's pattern by bilinear sampling, with one rule near the edge and another inside. The
 * LBP tests compare the library's code image with these references pixel by pixel on random,
 * crafted and flat images. The histogram test checks one-hot planes for a 1 x 1 window and
 * per-pixel totals for a 3 x 3 window with edge-clamped neighbours.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "zeva.hpp"

namespace {

// Code of a pattern found by rotating it until its ones start at bit 0.
int reference_code(unsigned bits, int P) {
    // Mask of P ones, 255 for P = 8, so a full ring of ones can be told apart from any run.
    const unsigned all = (1u << P) - 1;
    if (bits == 0) return 1;
    if (bits == all) return 2;
    // Tries every start s and run length n from 1 to P - 1. A pattern that is one circular run of
    // ones gets n + (P - 1) * s + 2, so for P = 8 runs take codes 3 to 58. For example 0x80 is s =
    // 7, n = 1, giving 1 + 49 + 2 = 52.
    for (int s = 0; s < P; ++s)
        for (int n = 1; n < P; ++n) {
            unsigned run = 0;
            // Bit indices wrap with % P, so 0x81 is the run s = 7, n = 2 (bits 7 and 0), giving
            // 53.
            for (int k = 0; k < n; ++k) run |= 1u << ((s + k) % P);
            if (run == bits) return n + (P - 1) * s + 2;
        }
    // Patterns that are not a single run, such as 0x05 with its gap at bit 1, all share code 0.
    return 0;
}

// Weights the four pixels by the fractions fx and fy. The weights sum to 1, so fx = fy = 0 returns
// exactly img at (x0, y0).
float bilinear(const std::vector<unsigned char>& img, int w, int x0, int y0, int x1, int y1, float fx, float fy) {
    const float w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
    return img[y0 * w + x0] * w00 + img[y0 * w + x1] * w10 + img[y1 * w + x0] * w01 + img[y1 * w + x1] * w11;
}

// Slow per-pixel form of both sampling rules.
int reference_pixel(const std::vector<unsigned char>& img, int w, int h, int x, int y) {
    // With radius 2 an interior stencil reads pixels from x - 2 to x + 3, since the right sample
    // truncates to x + 2 and also reads x0 + 1. So the fast rule needs 2 <= x <= w - 4, and
    // likewise for y; every other pixel takes the border rule.
    const bool border = x < 2 || x > w - 4 || y < 2 || y > h - 4;
    unsigned bits = 0;
    for (int j = 0; j < 8; ++j) {
        // Eight points on a circle of radius 2 at 45 degree steps, starting on the +x axis.
        const double cx = 2.0 * std::cos(2.0 * M_PI * j / 8.0), cy = 2.0 * std::sin(2.0 * M_PI * j / 8.0);
        float v;
        if (border) {
            // The 0.000001 nudge keeps coordinates such as x + 2cos(270 degrees), a hair below x,
            // from truncating one pixel low. All four source pixels are then clamped into the
            // image.
            const float X = float(x + cx + 0.000001), Y = float(y + cy + 0.000001);
            const int t = int(X), u = int(Y);
            v = bilinear(img, w, std::clamp(t, 0, w - 1), std::clamp(u, 0, h - 1), std::clamp(t + 1, 0, w - 1),
                         std::clamp(u + 1, 0, h - 1), X - t, Y - u);
        } else {
            // Inside, t, u and the fractions come from the fixed centre 2 + c rather than x + c,
            // so every interior pixel uses identical weights. x0 = x + t - 2 then shifts that
            // stencil onto the pixel.
            const float X = float(2 + cx + 0.000001), Y = float(2 + cy + 0.000001);
            const int t = int(X), u = int(Y);
            const int x0 = x + t - 2, y0 = y + u - 2;
            v = bilinear(img, w, x0, y0, x0 + 1, y0 + 1, X - t, Y - u);
        }
        // A bit is set only when the sample beats the centre by more than 0.000001, so ties and
        // near-ties give 0.
        if (double(v) > double(img[y * w + x]) + 0.000001) bits |= 1u << j;
    }
    return reference_code(bits, 8);
}

}  // namespace

TEST(LbpInter, CodeTableCoversAllPatterns) {
    // 59 distinct codes 0..58 for 8 bits; spot values from the definition.
    std::vector<int> seen(59, 0);
    for (unsigned b = 0; b < 256; ++b) ++seen[reference_code(b, 8)];
    for (int c = 0; c < 59; ++c) EXPECT_GT(seen[c], 0) << c;
    EXPECT_EQ(reference_code(0x81, 8), 53);
    EXPECT_EQ(reference_code(0x05, 8), 0);
    EXPECT_EQ(reference_code(0x80, 8), 52);
}

TEST(LbpInter, MatchesSlowReferenceOnRandomImages) {
    std::mt19937 rng(7);
    // At 5 x 5, w - 4 = 1, so every pixel takes the border rule. The larger sizes also exercise
    // the interior rule.
    const int sizes[][2] = {{5, 5}, {6, 9}, {17, 13}, {64, 64}, {128, 128}, {140, 131}};
    for (auto& s : sizes) {
        const int w = s[0], h = s[1];
        std::vector<unsigned char> img(size_t(w) * h);
        // Random values, with runs of equal pixels so that ties occur too;
        // then neighbours one apart, whose samples land within a hair of the
        // centre plus its 0.000001 margin.
        for (int palette = 0; palette < 2; ++palette) {
            for (auto& p : img)
                p = palette == 0 ? ((rng() % 4 == 0) ? 100 : (unsigned char)(rng() % 256))
                                 : (unsigned char)(rng() % 3 == 0 ? 254 + rng() % 2 : 100 + rng() % 2);
            // Codes start at -1, outside 0 to 58, so any pixel the call leaves unwritten fails the
            // comparison.
            std::vector<int> codes(img.size(), -1);
            Calc_LBPInter(img.data(), codes.data(), w, h, 8, 2);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(codes[size_t(y) * w + x], reference_pixel(img, w, h, x, y))
                        << w << "x" << h << " " << x << "," << y << " palette " << palette;
        }
    }
}

TEST(LbpInter, EveryPatternAtTheCentreOfAnImage) {
    // Sample j of an interior pixel is read mostly from the pixel nearest the
    // circle point; put 255 or 0 there to realise each of the 256 patterns.
    const int w = 9, h = 9;
    for (unsigned b = 0; b < 256; ++b) {
        std::vector<unsigned char> img(size_t(w) * h, 0);
        img[4 * w + 4] = 60;
        for (int j = 0; j < 8; ++j) {
            // lround of each circle point picks the nearest pixel. For j = 1, the sample at
            // (5.414, 5.414) gives pixel (5, 5) weight 0.586 squared, about 0.343, so 255 gives
            // about 87.5, above the centre's 60. Unset samples read zeros, with at most near-zero
            // weight on set pixels.
            const int dx = int(std::lround(2.0 * std::cos(2.0 * M_PI * j / 8.0)));
            const int dy = int(std::lround(2.0 * std::sin(2.0 * M_PI * j / 8.0)));
            if ((b >> j) & 1u) img[(4 + dy) * w + 4 + dx] = 255;
        }
        std::vector<int> codes(img.size());
        Calc_LBPInter(img.data(), codes.data(), w, h, 8, 2);
        EXPECT_EQ(codes[4 * w + 4], reference_pixel(img, w, h, 4, 4)) << b;
        // Both checks together show that the library agrees with the reference and that the
        // realised pattern is exactly b.
        EXPECT_EQ(codes[4 * w + 4], reference_code(b, 8)) << b;
    }
}

TEST(LbpInter, ZerosAndSampleCounts) {
    std::vector<unsigned char> img(100, 0);
    std::vector<int> codes(100, -1);
    Calc_LBPInter(img.data(), codes.data(), 10, 10, 8, 2);
    // No zero sample exceeds a zero centre, so every pixel, border ones included, is expected to
    // get the all-zero code 1.
    for (int c : codes) EXPECT_EQ(c, 1);
    // A sample count of 0 is also expected to give code 1 everywhere.
    Calc_LBPInter(img.data(), codes.data(), 10, 10, 0, 2);
    for (int c : codes) EXPECT_EQ(c, 1);
    // More than 8 samples are taken as 8.
    std::vector<int> eight(100), many(100);
    // i * 37 % 251 gives a non-flat image, so the 8- and 20-sample results differ from the flat
    // case.
    for (int i = 0; i < 100; ++i) img[i] = (unsigned char)(i * 37 % 251);
    Calc_LBPInter(img.data(), eight.data(), 10, 10, 8, 2);
    Calc_LBPInter(img.data(), many.data(), 10, 10, 20, 2);
    EXPECT_EQ(eight, many);
}

TEST(MakeHist, LayerSumsAndOneHotCopy) {
    const int w = 7, h = 5, count = 59;
    std::mt19937 rng(3);
    std::vector<int> codes(size_t(w) * h);
    for (auto& c : codes) c = int(rng() % count);
    codes[3] = 500;  // out of range: not counted
    codes[4] = -1;
    // Filled with 99 so that any entry MakeHist does not overwrite fails.
    std::vector<int> hist(size_t(w) * h * count, 99);
    // With a 1 x 1 window the result is one-hot. Plane k holds w * h values at offset w * h * k
    // and is 1 where the code is k. Codes 500 and -1 leave all-zero columns.
    MakeHist(codes.data(), hist.data(), w, h, count, 1, 1);
    for (int p = 0; p < w * h; ++p)
        for (int k = 0; k < count; ++k) EXPECT_EQ(hist[p + size_t(w) * h * k], codes[p] == k ? 1 : 0);

    MakeHist(codes.data(), hist.data(), w, h, count, 3, 3);
    // The corner's own code counts four times in its 3 x 3 window.
    EXPECT_GE(hist[0 + size_t(w) * h * codes[0]], 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int expected = 0;
            for (int yy = y - 1; yy <= y + 1; ++yy)
                for (int xx = x - 1; xx <= x + 1; ++xx) {
                    // Window positions past the edge are clamped to the nearest row and column. So
                    // corner (0, 0) reads itself for (-1, -1), (-1, 0), (0, -1) and (0, 0).
                    const int c = codes[std::clamp(yy, 0, h - 1) * w + std::clamp(xx, 0, w - 1)];
                    // Only codes from 0 to count - 1 add to a pixel's total, so each window total
                    // is 9 minus its out-of-range neighbours.
                    expected += (c >= 0 && c < count) ? 1 : 0;
                }
            int sum = 0;
            for (int k = 0; k < count; ++k) sum += hist[y * w + x + size_t(w) * h * k];
            EXPECT_EQ(sum, expected) << x << "," << y;
        }
}
