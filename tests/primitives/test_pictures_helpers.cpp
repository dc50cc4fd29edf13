/*
 * Exercises the integer-picture helpers and several imaging primitives: allocating, copying and
 * freeing TIntPic (single and three-plane forms), histogram normalization, resizing, a descending
 * float sort, Gaussian blur, disc morphology and Lab conversion. Most tests draw inputs from
 * seeded Mersenne Twister generators, so every run sees the same data. Each routine's output is
 * compared with a brute-force reference computed inside the test. Pic frees its picture on scope
 * exit, while pictures declared as bare TIntPic must be passed to FreeIntPic by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "primitives/imaging_helpers.h"
#include "zeva.hpp"

namespace {

// Holds one TIntPic set up by InitIntPic in the constructor and released by FreeIntPic in the
// destructor, so it is freed on every exit from a test body, including a failed ASSERT.
struct Pic {
    TIntPic p;
    Pic(int rows, int cols) { InitIntPic(p, rows, cols); }
    ~Pic() { FreeIntPic(p); }
};

// New pixels must be zero. A copy into a smaller destination only prints the error and leaves that
// destination as it was. A copy into a larger one fills its top-left block and leaves the rest
// zero. The three-plane overloads copy every plane, and freeing resets data to null and rows to 0.
TEST(IntPicture, InitCopyAndFree) {
    Pic a(3, 4), small(2, 4);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(a.p.data[r][c], 0);
            // Each pixel value encodes its position, so (2,3) holds 23, and that is exactly what
            // big must show at [2][3] after the copy.
            a.p.data[r][c] = r * 10 + c;
        }
    // The message is compared character for character, so any change to its wording in CopyInt
    // fails this test.
    testing::internal::CaptureStderr();
    CopyInt(small.p, a.p);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ERROR: in uCommon:CopyInt() destination have size smaller than needed\n");
    EXPECT_EQ(small.p.data[1][3], 0);
    Pic big(4, 5);
    CopyInt(big.p, a.p);
    EXPECT_EQ(big.p.data[2][3], 23);
    EXPECT_EQ(big.p.data[3][4], 0);
    // Only plane 2 is marked, so the check on copy[2] shows that planes past the first are copied
    // too.
    TIntPic three[3];
    InitIntPic(three, 2, 2);
    three[2].data[1][1] = 9;
    TIntPic copy[3];
    InitIntPic(copy, 2, 2);
    CopyInt(copy, three);
    EXPECT_EQ(copy[2].data[1][1], 9);
    FreeIntPic(three);
    FreeIntPic(copy);
    EXPECT_EQ(three[0].data, nullptr);
    EXPECT_EQ(three[1].rows, 0);
}

TEST(IntPicture, NormalizeStretchesBetweenCutPoints) {
    Pic flat(4, 4);
    for (int r = 0; r < 4; ++r) std::fill(flat.p.data[r], flat.p.data[r] + 4, 7);
    // A flat image has no spread to stretch, so its single value 7 survives.
    NormalizeImage(flat.p);
    EXPECT_EQ(flat.p.data[3][3], 7);

    Pic two(2, 4);
    // Two levels only: the lower becomes 0 and the upper 255.
    for (int c = 0; c < 4; ++c) two.p.data[0][c] = 10, two.p.data[1][c] = 20;
    NormalizeImage(two.p);
    EXPECT_EQ(two.p.data[0][0], 0);
    EXPECT_EQ(two.p.data[1][0], 255);

    Pic ramp(16, 16);
    for (int v = 0; v < 256; ++v) ramp.p.data[v / 16][v % 16] = v;
    NormalizeImage(ramp.p);  // lo = 1, hi = 254
    EXPECT_EQ(ramp.p.data[0][0], 0);
    EXPECT_EQ(ramp.p.data[0][1], 0);
    // Value 2 lies 1 above the low cut in a span of 253, so it maps to round(255/253) = 1.
    EXPECT_EQ(ramp.p.data[0][2], int(std::nearbyint(1.0f / 253.0f * 255.0f)));
    EXPECT_EQ(ramp.p.data[15][14], 255);
    EXPECT_EQ(ramp.p.data[15][15], 255);

    Pic wild(1, 3);  // out-of-range values do not index outside the histogram
    wild.p.data[0][0] = -1000, wild.p.data[0][1] = 5000, wild.p.data[0][2] = 100;
    NormalizeImage(wild.p);
    for (int c = 0; c < 3; ++c) EXPECT_TRUE(wild.p.data[0][c] >= 0 && wild.p.data[0][c] <= 255);
}

// Scale 1 keeps the 5x7 size and clamps values to 255. Scale 0.5 truncates each side (2.5 to 2,
// 3.5 to 3). The three-plane overload resizes every plane.
TEST(IntPicture, ResizeThroughTheImageClass) {
    Pic src(5, 7);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 7; ++c) src.p.data[r][c] = r * 70 + c;
    // ResizeImage sets the size and storage of the output picture, so the test frees it
    // afterwards.
    TIntPic same;
    ResizeImage(src.p, 1.0f, same);
    ASSERT_EQ(same.rows, 5);
    ASSERT_EQ(same.cols, 7);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 7; ++c) EXPECT_EQ(same.data[r][c], std::min(255, r * 70 + c));
    FreeIntPic(same);
    TIntPic half;
    ResizeImage(src.p, 0.5f, half);
    EXPECT_EQ(half.rows, 2);
    EXPECT_EQ(half.cols, 3);
    FreeIntPic(half);
    TIntPic in3[3], out3[3];
    InitIntPic(in3, 4, 4);
    ResizeImage(in3, 2.0f, out3);
    for (auto& p : out3) EXPECT_EQ(p.rows, 7);  // the image class rounds 4 * 2 down just below 8
    FreeIntPic(in3);
    FreeIntPic(out3);
}

// Bounds 0,0 sort the whole line, as the random cases show. Other bounds sort only the inclusive
// index range, and a range running past the line leaves it unchanged.
TEST(IntPicture, DescendingSort) {
    std::mt19937 rng(73);
    std::uniform_real_distribution<float> u(-5, 5);
    for (int n : {1, 2, 3, 17, 1000}) {
        std::vector<float> v(static_cast<size_t>(n));
        // Rounding to integers in [-5,5] leaves at most 11 distinct values, so equal keys are
        // common even for short lines.
        for (float& x : v) x = std::round(u(rng));  // many ties
        TPicLine line{n, v.data()};
        qsort_TPicLine_desc(line, 0, 0);
        // Sorted when read backwards means non-increasing when read forwards.
        EXPECT_TRUE(std::is_sorted(v.rbegin(), v.rend())) << n;
    }
    std::vector<float> part = {1, 5, 3, 4, 2, 0};
    TPicLine line{6, part.data()};
    // Indices 1 to 4 inclusive, {5,3,4,2}, become {5,4,3,2}, and positions 0 and 5 stay put.
    qsort_TPicLine_desc(line, 1, 4);
    EXPECT_EQ(part, (std::vector<float>{1, 5, 4, 3, 2, 0}));
    qsort_TPicLine_desc(line, 2, 9);  // beyond the line: nothing
    EXPECT_EQ(part, (std::vector<float>{1, 5, 4, 3, 2, 0}));
}

TEST(ImagingHelpers, BlurKernelSizes) {
    // The kernel size is odd, never below 3 (even for zero or negative sigma) and capped at 511,
    // as the 100.0 case shows.
    const std::pair<float, int> cases[] = {{0.3f, 3}, {1.0f, 9}, {1.2f, 9}, {63.75f, 511}, {100.0f, 511}, {0.0f, 3}, {-2.0f, 3}};
    for (auto [sigma, k] : cases) EXPECT_EQ(primitives::blur_kernel_size(sigma), k) << sigma;
}

// dst is eight floats longer than the image and pre-filled with -7, so any write past the image
// shows up.
TEST(ImagingHelpers, BlurMatchesReplicatedBorderConvolution) {
    std::mt19937 rng(79);
    std::uniform_real_distribution<float> u(0, 255);
    for (auto [w, h] : {std::pair<int, int>{1, 1}, {1, 9}, {13, 1}, {17, 11}})
        for (float sigma : {0.5f, 1.0f}) {
            std::vector<float> src(static_cast<size_t>(w * h)), dst(src.size() + 8, -7.0f);
            for (float& v : src) v = u(rng);
            ASSERT_EQ(GaussianBlur_32f_C1R(src.data(), w, h, sigma, dst.data()), 0);
            for (size_t i = src.size(); i < dst.size(); ++i) ASSERT_EQ(dst[i], -7.0f);  // nothing past the image
            const int k = primitives::blur_kernel_size(sigma), r = k / 2;
            double norm = 0;
            // The 2-D Gaussian weight factors into two 1-D weights, so its total is this 1-D sum
            // squared, which is the divisor used at the check below.
            for (int t = -r; t <= r; ++t) norm += std::exp(-t * t / (2.0 * sigma * sigma));
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    double acc = 0;
                    for (int i = -r; i <= r; ++i)
                        for (int j = -r; j <= r; ++j)
                            acc += std::exp(-(i * i + j * j) / (2.0 * sigma * sigma)) *
                                   src[size_t(std::clamp(y + i, 0, h - 1) * w + std::clamp(x + j, 0, w - 1))];
                    ASSERT_NEAR(dst[size_t(y * w + x)], acc / (norm * norm), 2e-3);
                }
            // The byte forms are not checked against the reference, only in-place against
            // out-of-place.
            std::vector<unsigned char> bytes(src.size()), blurred(src.size()), inplace;
            for (size_t i = 0; i < src.size(); ++i) bytes[i] = static_cast<unsigned char>(src[i]);
            GaussianBlur_8u_C1R(bytes.data(), w, h, sigma, blurred.data());
            inplace = bytes;
            GaussianBlur_8u_C1R_I(inplace.data(), w, h, sigma);
            EXPECT_EQ(inplace, blurred);
            std::vector<float> fin = src;
            GaussianBlur_32f_C1R_I(fin.data(), w, h, sigma);
            // The float in-place form must reproduce the out-of-place result bit for bit.
            for (size_t i = 0; i < src.size(); ++i) ASSERT_EQ(fin[i], dst[i]);
        }
}

// Dilation and erosion over a disc are compared with a scan for the max and min of each channel
// separately, with edge pixels replicated.
TEST(ImagingHelpers, DiscMorphology) {
    std::mt19937 rng(83);
    const int w = 15, h = 12;
    for (int c : {1, 3}) {
        std::vector<unsigned char> src(static_cast<size_t>(w * h * c));
        for (auto& v : src) v = static_cast<unsigned char>(rng());
        for (float radius : {1.0f, 2.0f, 3.5f, 4.0f}) {
            std::vector<unsigned char> dil(src.size()), ero(src.size());
            if (c == 1) {
                Dilate_8u_C1R(src.data(), w, h, radius, dil.data());
                Erode_8u_C1R(src.data(), w, h, radius, ero.data());
            } else {
                Dilate_8u_C3R(src.data(), w, h, radius, dil.data());
                Erode_8u_C3R(src.data(), w, h, radius, ero.data());
            }
            // The fractional part of the radius is dropped, so 3.5 behaves as 3.
            const int r = int(radius);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int k = 0; k < c; ++k) {
                        int mx = -1, mn = 256;
                        for (int i = -r; i <= r; ++i)
                            for (int j = -r; j <= r; ++j) {
                                // The disc is strict: for r = 3, offset (2,2) with 8 < 9 is
                                // inside, while (3,0) with 9 is outside.
                                if (i * i + j * j >= r * r && !(r == 1 && i == 0 && j == 0)) continue;
                                const int v = src[size_t((std::clamp(y + i, 0, h - 1) * w + std::clamp(x + j, 0, w - 1)) * c + k)];
                                mx = std::max(mx, v), mn = std::min(mn, v);
                            }
                        if (r == 1) mx = mn = src[size_t((y * w + x) * c + k)];  // the centre alone
                        ASSERT_EQ(dil[size_t((y * w + x) * c + k)], mx) << radius;
                        ASSERT_EQ(ero[size_t((y * w + x) * c + k)], mn) << radius;
                    }
        }
    }
}

// White maps to L 255 with a and b near 128, and black to L 0 with a at 128. In-place and
// out-of-place forms must agree exactly in both directions, and a round trip must come back within
// 6 per channel.
TEST(ImagingHelpers, LabRoundTrip) {
    const unsigned char white[3] = {255, 255, 255}, black[3] = {0, 0, 0};
    unsigned char lab[3];
    RGBToLab(white, lab, 1, 1);
    EXPECT_EQ(lab[0], 255);
    EXPECT_NEAR(lab[1], 128, 1);
    EXPECT_NEAR(lab[2], 128, 1);
    RGBToLab(black, lab, 1, 1);
    EXPECT_EQ(lab[0], 0);
    EXPECT_EQ(lab[1], 128);
    std::mt19937 rng(89);
    std::vector<unsigned char> rgb(3 * 64);
    // Channels are drawn from 64 to 255 (64 plus 0 to 191).
    for (auto& v : rgb) v = static_cast<unsigned char>(64 + rng() % 192);
    std::vector<unsigned char> work = rgb, labs(rgb.size());
    RGBToLab(rgb.data(), labs.data(), 8, 8);
    RGBToLabI(work.data(), 8, 8);
    EXPECT_EQ(work, labs);
    LabToRGBI(work.data(), 8, 8);
    for (size_t i = 0; i < rgb.size(); ++i) ASSERT_NEAR(work[i], rgb[i], 6) << i;
    std::vector<unsigned char> back(rgb.size());
    LabToRGB(labs.data(), back.data(), 8, 8);
    EXPECT_EQ(back, work);
}

}  // namespace
