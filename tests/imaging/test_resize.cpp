/*
 * Tests resizing at three levels: the row kernels, the tap tables and whole-image resizes.
 * ScopedFeatureLimit masks processor features for one scope, so the same call can take a narrower
 * path and be compared with the widest one. Most comparisons are bit for bit; the dispatching row
 * kernel against the scalar one allows 1e-3. Other tests cover the area average, Lanczos edge
 * clamping, agreement between 8-bit and float, argument refusals, banded runs and the reuse of
 * recent tap tables on one thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "imaging/cpu_features.h"
#include "imaging/imaging.h"
#include "imaging/resize_kernels.h"

namespace {

using imaging::Size;

TEST(ImagingResize, VectorRowKernelMatchesScalar) {
    std::mt19937 rng(3);
    for (int channels : {1, 3, 4})
        for (double f : {0.25, 0.6, 1.0, 1.6, 3.0})
            for (auto filter : {imaging::detail::Filter::Area, imaging::detail::Filter::Lanczos3,
                                imaging::detail::Filter::Linear}) {
                // The output width is truncated and at least 1. For example, with W 53, factor
                // 0.25 gives 13 and factor 1.6 gives 84.
                const int W = 53, DW = std::max(1, int(W * f));
                imaging::detail::AxisTaps taps;
                ASSERT_TRUE(imaging::detail::build_axis_taps(DW, W, f, filter, taps));
                // The row is padded by taps.taps pixels on each side, plus one spare float, and is
                // passed from past its left pad. Tap windows that start near either edge then
                // still read inside the buffer.
                const int pad = taps.taps;
                std::vector<float> row(size_t(W + 2 * pad) * channels + 1);
                for (auto& v : row) v = float(rng() % 256);
                std::vector<float> a(size_t(DW) * channels + 1), b(a.size());
                imaging::detail::resample_row_scalar(row.data() + pad * channels, taps, channels, a.data(), DW);
                imaging::detail::resample_row(row.data() + pad * channels, taps, channels, b.data(), DW);
                for (int i = 0; i < DW * channels; ++i) ASSERT_NEAR(a[i], b[i], 1e-3f) << "at " << i;
            }
}

// The AVX-512 horizontal pass gives the SSE2 form's floats bit for bit,
// widths that are not a multiple of four included.
TEST(ImagingResize, WideRowKernelGivesTheSse2Floats) {
    if (!cpu::has(cpu::kAVX512F)) GTEST_SKIP() << "no AVX-512";
    std::mt19937 rng(21);
    for (int channels : {3, 4})
        for (double f : {0.8, 1.0, 1.2, 1.37, 2.0})
            for (int W : {53, 640}) {
                const int DW = std::max(1, int(W * f));
                imaging::detail::AxisTaps taps;
                ASSERT_TRUE(imaging::detail::build_axis_taps(DW, W, f, imaging::detail::Filter::Lanczos3, taps));
                const int pad = taps.taps;
                std::vector<float> row(size_t(W + 2 * pad) * channels + 1);
                for (auto& v : row) v = float(rng() % 256);
                // Both outputs start at -1, so a float that only one form writes shows as a
                // mismatch.
                std::vector<float> wide(size_t(DW) * channels + 1, -1.f), sse2(wide);
                imaging::detail::resample_row(row.data() + pad * channels, taps, channels, wide.data(), DW);
                {
                    // The mask keeps every feature except AVX-512F, so dispatch falls back to the
                    // SSE2 form.
                    cpu::ScopedFeatureLimit noWide(~unsigned(cpu::kAVX512F));
                    imaging::detail::resample_row(row.data() + pad * channels, taps, channels, sse2.data(), DW);
                }
                ASSERT_EQ(wide, sse2) << channels << " channels, factor " << f << ", width " << W;
                // The AVX-512 kernel returns how many output pixels it wrote: DW rounded down to a
                // multiple of 4 when there are at most 8 taps, otherwise 0. For example, W 53 at
                // 0.8 gives DW 42 and a return of 40. It rewrites the values the assertion above
                // already matched.
                EXPECT_EQ(imaging::detail::resample_row_avx512(row.data() + pad * channels, taps, channels,
                                                               wide.data(), DW),
                          taps.taps <= 8 ? DW / 4 * 4 : 0);
            }
}

// The block layout of the horizontal pass gives the floats of the SSE2 form
// (of the scalar one for grey rows) bit for bit, on rows allocated to their exact padded length (its loads stay
// in the row), and is left empty where a block's window is too wide.
TEST(ImagingResize, BlockRowKernelGivesTheSse2Floats) {
    if (!cpu::has(cpu::kAVX512F)) GTEST_SKIP() << "no AVX-512";
    std::mt19937 rng(34);
    struct Case {
        double f;
        bool planned;
    };
    // The second field is whether a block plan is expected. Only the strongest reduction, 0.25,
    // expects none.
    const Case cases[] = {{0.25, false}, {0.5, true}, {1.0, true}, {1.2, true}, {1.37, true}, {2.0, true}, {4.0, true}};
    for (int channels : {1, 3, 4})
        for (const Case& c : cases)
            for (int W : {5, 53, 640}) {
                const int DW = std::max(1, int(W * c.f));
                imaging::detail::AxisTaps taps;
                ASSERT_TRUE(imaging::detail::build_axis_taps(DW, W, c.f, imaging::detail::Filter::Lanczos3, taps));
                // A plan is recorded in taps.lanes. Its channel count equals the request only when
                // a plan was made.
                imaging::detail::build_lane_plan(taps, channels);
                const bool planned = taps.lanes.channels == channels;
                // A plan also needs at least one whole 16-float block. For example, W 5 at factor
                // 1.0 with 1 channel gives 5 floats, so there is no plan; at factor 4.0 with 4
                // channels it gives 80 floats, so there is a plan.
                EXPECT_EQ(planned, c.planned && DW * channels >= 16) << channels << " channels, factor " << c.f;
                const int pad = taps.taps;
                std::vector<float> row(size_t(W + 2 * pad) * channels + 1);
                for (auto& v : row) v = float(rng() % 256);
                std::vector<float> blocks(size_t(DW) * channels + 1, -1.f), sse2(blocks);
                imaging::detail::resample_row(row.data() + pad * channels, taps, channels, blocks.data(), DW);
                {
                    cpu::ScopedFeatureLimit noWide(~unsigned(cpu::kAVX512F));
                    imaging::detail::resample_row(row.data() + pad * channels, taps, channels, sse2.data(), DW);
                }
                blocks.back() = sse2.back();  // the spare float, written by the 3-channel SSE2 form only
                ASSERT_EQ(blocks, sse2) << channels << " channels, factor " << c.f << ", width " << W;
                if (planned) {
                    // Over blocks 0 to lanes.blocks, the return is the pixels covered by whole
                    // 16-float blocks. For example, DW 53 with 3 channels gives 159 floats, 9
                    // blocks, 144 floats and so 48 pixels.
                    EXPECT_EQ(imaging::detail::resample_row_lanes_avx512(row.data() + pad * channels, taps, 0,
                                                                         taps.lanes.blocks, blocks.data()),
                              DW * channels / 16 * 16 / channels);
                }
                // two rows at once: each gets its own floats
                std::vector<float> other(row.rbegin(), row.rend()), otherAlone(blocks.size()), pair0(blocks.size()),
                    pair1(blocks.size());
                imaging::detail::resample_row(other.data() + pad * channels, taps, channels, otherAlone.data(), DW);
                imaging::detail::resample_two_rows(row.data() + pad * channels, other.data() + pad * channels, taps,
                                                   channels, pair0.data(), pair1.data(), DW);
                pair0.back() = pair1.back() = otherAlone.back() = sse2.back();
                EXPECT_EQ(pair0, sse2) << channels << " channels, factor " << c.f << ", width " << W;
                EXPECT_EQ(pair1, otherAlone) << channels << " channels, factor " << c.f << ", width " << W;
            }
}

// The cases include a huge reduction (0.03), a tiny factor (1e-3), enlargement and a destination
// wider than its source at factor 1.
TEST(ImagingResize, TapTablesSumToOneAndStayInTheirRow) {
    struct Case {
        int dst, src;
        double f;
    } cases[] = {{1, 1, 1.0}, {10, 3, 3.3}, {3, 100, 0.03}, {999, 4000, 0.25}, {50, 10, 1.0}, {7, 7, 1e-3}};
    for (auto filter : {imaging::detail::Filter::Area, imaging::detail::Filter::Lanczos3, imaging::detail::Filter::Linear})
        for (const Case& c : cases) {
            imaging::detail::AxisTaps taps;
            ASSERT_TRUE(imaging::detail::build_axis_taps(c.dst, c.src, c.f, filter, taps));
            for (int d = 0; d < c.dst; ++d) {
                double sum = 0;
                // Weights are stored row by row, taps.taps per output pixel. Each row must sum to
                // 1, so a flat input stays flat.
                for (int k = 0; k < taps.taps; ++k) sum += taps.weight[size_t(d) * taps.taps + k];
                EXPECT_NEAR(sum, 1.0, 1e-5);
                // Every window must start inside the source, whatever the factor.
                EXPECT_GE(taps.start[d], 0);
                EXPECT_LT(taps.start[d], c.src);
            }
        }
}

TEST(ImagingResize, AreaAveragesBlocks) {
    // 4x2 grey to 2x1 by one half: each result is its 2x2 block's mean.
    const uint8_t src[8] = {10, 20, 100, 101, 30, 40, 200, 201};
    uint8_t dst[2] = {0, 0};
    // Both steps are in bytes, there is one channel, and 0 means success.
    ASSERT_EQ(imaging::resize_8u(src, 4, Size{4, 2}, dst, 2, Size{2, 1}, 0.5, 0.5, imaging::kInterSuper, 1), 0);
    EXPECT_EQ(dst[0], 25);
    EXPECT_EQ(dst[1], 151);  // 150.5 rounds up
}

TEST(ImagingResize, LanczosKeepsARampAndClampsAtTheEdges) {
    const int W = 40;
    // Three rows of W floats are used, so the step is W * 4 bytes. Each row is the ramp 5x.
    std::vector<float> src(W * 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < W; ++x) src[y * W + x] = float(5 * x);
    const int DW = 64;
    std::vector<float> dst(DW * 4, -1.0f);
    ASSERT_EQ(imaging::resize_32f(src.data(), W * 4, Size{W, 3}, dst.data(), DW * 4, Size{DW, 4}, 1.6, 1.6,
                                  imaging::kInterLanczos, 1),
              0);
    // Output pixel centres map back to (x + 0.5) / 1.6 - 0.5. For example, x 10 maps to 6.0625 and
    // so 30.3125. The first 4 and last 5 outputs are skipped, where clamping at the edges bends
    // the ramp.
    for (int y = 0; y < 4; ++y)
        for (int x = 4; x < DW - 5; ++x) EXPECT_NEAR(dst[y * DW + x], 5 * ((x + 0.5) / 1.6 - 0.5), 0.15) << x;
    // Past the source's right edge the result is the edge value.
    std::vector<float> wide(100);
    // From 40 to 100 pixels at factor 1.0, outputs 40 to 99 lie past the source. The destination
    // step of 400 bytes is 100 floats.
    ASSERT_EQ(imaging::resize_32f(src.data(), W * 4, Size{W, 1}, wide.data(), 400, Size{100, 1}, 1.0, 1.0,
                                  imaging::kInterLanczos, 1),
              0);
    // Index 39 is the last source pixel, 5 * 39 = 195, and index 99 must repeat it.
    EXPECT_FLOAT_EQ(wide[39], 195.0f);
    EXPECT_FLOAT_EQ(wide[99], 195.0f);
}

// The 8-bit result must equal the float result clamped to 0 to 255 and rounded to nearest, for
// each filter.
TEST(ImagingResize, EightBitAndFloatAgree) {
    std::mt19937 rng(11);
    const int W = 31, H = 17, C = 3;
    std::vector<uint8_t> src8(W * H * C);
    for (auto& v : src8) v = uint8_t(rng());
    std::vector<float> src32(src8.begin(), src8.end());
    for (int code : {imaging::kInterSuper, imaging::kInterLanczos, imaging::kInterLinear})
        for (double f : {0.37, 1.9}) {
            // For example, factor 0.37 gives 11x6 from 31x17, and 1.9 gives 58x32.
            const int DW = int(W * f), DH = int(H * f);
            std::vector<uint8_t> d8(DW * DH * C);
            std::vector<float> d32(DW * DH * C);
            ASSERT_EQ(imaging::resize_8u(src8.data(), W * C, Size{W, H}, d8.data(), DW * C, Size{DW, DH}, f, f, code, C), 0);
            ASSERT_EQ(imaging::resize_32f(src32.data(), W * C * 4, Size{W, H}, d32.data(), DW * C * 4, Size{DW, DH}, f, f,
                                          code, C),
                      0);
            for (size_t i = 0; i < d8.size(); ++i)
                ASSERT_EQ(d8[i], uint8_t(std::lround(std::clamp(d32[i], 0.0f, 255.0f)))) << code << " " << f << " " << i;
        }
}

// Each case must make resize_8u return nonzero. The cases are a non-finite, zero, negative or
// vanishingly small factor, interpolation code 3, channel count 2, a zero source width or
// destination height, and a null source.
TEST(ImagingResize, RefusesBadArguments) {
    uint8_t src[16] = {}, dst[16] = {};
    struct Case {
        const uint8_t* src;
        Size srcSize, dstSize;
        double fx, fy;
        int code, channels;
    } cases[] = {
        {src, {4, 4}, {2, 2}, NAN, 0.5, 8, 1},   {src, {4, 4}, {2, 2}, 0.5, INFINITY, 8, 1},
        {src, {4, 4}, {2, 2}, 0.0, 0.5, 8, 1},   {src, {4, 4}, {2, 2}, -1.0, 0.5, 8, 1},
        {src, {4, 4}, {2, 2}, 0.5, 0.5, 3, 1},   {src, {4, 4}, {2, 2}, 0.5, 0.5, 8, 2},
        {src, {0, 4}, {2, 2}, 0.5, 0.5, 8, 1},   {src, {4, 4}, {2, 0}, 0.5, 0.5, 8, 1},
        {nullptr, {4, 4}, {2, 2}, 0.5, 0.5, 8, 1}, {src, {4, 4}, {2, 2}, 1e-12, 1e-12, 16, 1}, {src, {4, 4}, {2, 2}, 1e-300, 0.5, 8, 1},
        {src, {4, 4}, {2, 2}, 5e-324, 0.5, 16, 1},
    };
    for (const Case& c : cases)
        EXPECT_NE(imaging::resize_8u(c.src, 4, c.srcSize, dst, 2, c.dstSize, c.fx, c.fy, c.code, c.channels), 0);
}

}  // namespace

namespace {

TEST(ImagingResize, WideBuildOfTheRowPassesGivesTheSameBytes) {
    // Skips when the AVX2 build is not in use. Otherwise whole resizes are compared with runs
    // limited to no features.
    if (!imaging::detail::resize_use_avx2()) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(17);
    const int W = 97, H = 61;
    for (int C : {1, 3, 4})
        for (int code : {imaging::kInterSuper, imaging::kInterLanczos})
            for (double f : {0.25, 0.7, 1.2, 1.6}) {
                std::vector<uint8_t> src(W * H * C);
                for (auto& v : src) v = uint8_t(rng());
                const int DW = int(W * f), DH = int(H * f);
                std::vector<uint8_t> wide(DW * DH * C), base(wide.size());
                imaging::resize_8u(src.data(), W * C, Size{W, H}, wide.data(), DW * C, Size{DW, DH}, f, f, code, C);
                {
                    cpu::ScopedFeatureLimit portable(0);
                    imaging::resize_8u(src.data(), W * C, Size{W, H}, base.data(), DW * C, Size{DW, DH}, f, f, code,
                                       C);
                }
                EXPECT_EQ(wide, base) << C << " channels, " << code << " " << f;
            }
    // float pictures take the same vertical pass
    for (double f : {0.7, 1.6}) {
        const int C = 3, DW = int(W * f), DH = int(H * f);
        std::vector<float> src(W * H * C), wide(DW * DH * C), base(wide.size());
        for (auto& v : src) v = float(rng() % 1000) * 0.37f;
        // Floats take Super when shrinking and Lanczos when enlarging. The steps below are in
        // bytes.
        const int code = f < 1 ? imaging::kInterSuper : imaging::kInterLanczos;
        const int srcStep = W * C * int(sizeof(float)), dstStep = DW * C * int(sizeof(float));
        imaging::resize_32f(src.data(), srcStep, Size{W, H}, wide.data(), dstStep, Size{DW, DH}, f, f, code, C);
        {
            cpu::ScopedFeatureLimit portable(0);
            imaging::resize_32f(src.data(), srcStep, Size{W, H}, base.data(), dstStep, Size{DW, DH}, f, f, code, C);
        }
        EXPECT_EQ(wide, base) << "float, " << f;
    }
}

// Enlargements on the block layout of the horizontal pass (rows a few
// hundred pixels wide, the last pixel cut by a block boundary) give the
// bytes of the pixel-by-pixel pass, 8-bit and float.
TEST(ImagingResize, EnlargingOnBlocksGivesTheBytesOfThePixelForm) {
    if (!cpu::has(cpu::kAVX512F)) GTEST_SKIP() << "no AVX-512";
    std::mt19937 rng(55);
    const int W = 301, H = 23;
    for (int C : {1, 3, 4})
        for (double f : {1.2, 1.37, 2.0}) {
            // For example, factor 1.2 with 3 channels gives DW 361, which is 1083 floats. The
            // block boundary at float 1072 then falls inside pixel 357.
            const int DW = int(W * f), DH = int(H * f);
            std::vector<uint8_t> src(size_t(W) * H * C), blocks(size_t(DW) * DH * C), pixels(blocks.size());
            for (auto& v : src) v = uint8_t(rng());
            ASSERT_EQ(imaging::resize_8u(src.data(), W * C, Size{W, H}, blocks.data(), DW * C, Size{DW, DH}, f, f,
                                         imaging::kInterLanczos, C),
                      0);
            {
                cpu::ScopedFeatureLimit noWide(~unsigned(cpu::kAVX512F));
                ASSERT_EQ(imaging::resize_8u(src.data(), W * C, Size{W, H}, pixels.data(), DW * C, Size{DW, DH}, f, f,
                                             imaging::kInterLanczos, C),
                          0);
            }
            EXPECT_EQ(blocks, pixels) << C << " channels, " << f;

            // The same bytes as floats must also match between the block and pixel forms.
            std::vector<float> fsrc(src.begin(), src.end()), fblocks(blocks.size()), fpixels(blocks.size());
            const int fStep = W * C * int(sizeof(float)), fdStep = DW * C * int(sizeof(float));
            imaging::resize_32f(fsrc.data(), fStep, Size{W, H}, fblocks.data(), fdStep, Size{DW, DH}, f, f,
                                imaging::kInterLanczos, C);
            {
                cpu::ScopedFeatureLimit noWide(~unsigned(cpu::kAVX512F));
                imaging::resize_32f(fsrc.data(), fStep, Size{W, H}, fpixels.data(), fdStep, Size{DW, DH}, f, f,
                                    imaging::kInterLanczos, C);
            }
            EXPECT_EQ(fblocks, fpixels) << "float, " << C << " channels, " << f;
        }
}

TEST(ImagingResize, BandsGiveTheBytesOfTheWholeResize) {
    std::mt19937 rng(5);
    const int W = 83, H = 59, C = 3;
    std::vector<uint8_t> src(W * H * C);
    for (auto& v : src) v = uint8_t(rng());
    // bands run last to first, so that none can lean on the one before
    const imaging::BandRunner backwards = [](int count, const std::function<void(int)>& band) {
        for (int b = count - 1; b >= 0; --b) band(b);
    };
    for (int code : {imaging::kInterSuper, imaging::kInterLanczos, imaging::kInterLinear})
        for (double f : {0.45, 1.2, 2.5}) {
            // Super is only used for reduction here, so it is skipped for factors above 1.
            if (code == imaging::kInterSuper && f > 1) continue;
            const int DW = int(W * f), DH = int(H * f);
            std::vector<uint8_t> whole(DW * DH * C);
            ASSERT_EQ(imaging::resize_8u(src.data(), W * C, Size{W, H}, whole.data(), DW * C, Size{DW, DH}, f, f, code,
                                         C),
                      0);
            // 10000 bands is more than there are destination rows.
            for (int bands : {1, 2, 7, 10000}) {
                // The output is prefilled with 0xAB, so any byte that no band writes shows as a
                // mismatch.
                std::vector<uint8_t> banded(whole.size(), 0xAB);
                ASSERT_EQ(imaging::resize_8u_in_bands(src.data(), W * C, Size{W, H}, banded.data(), DW * C,
                                                      Size{DW, DH}, f, f, code, C, bands, backwards),
                          0);
                EXPECT_EQ(banded, whole) << code << " " << f << " in " << bands << " bands";
            }
        }
    uint8_t dst[4];
    // The banded entry must also refuse a zero factor.
    EXPECT_NE(imaging::resize_8u_in_bands(src.data(), W * C, Size{W, H}, dst, 6, Size{2, 2}, 0.0, 0.5,
                                          imaging::kInterLanczos, C, 4, backwards),
              0);
}

// Resizes of different shapes, factors and filters one after another on one
// thread (which keeps recent tap tables) give the bytes each gives on a
// fresh thread.
TEST(ImagingResize, RecentTablesServeOnlyTheirOwnResize) {
    std::mt19937 rng(8);
    const int W = 40, H = 30, C = 3;
    std::vector<uint8_t> src(W * H * C);
    for (auto& v : src) v = uint8_t(rng());
    struct Job {
        int code;
        double f;
        int DW, DH;
    };
    // Each job after the first differs from it in exactly one respect: filter, factor, output
    // width or output height.
    const Job jobs[] = {{imaging::kInterLanczos, 1.2, 48, 36},   {imaging::kInterLinear, 1.2, 48, 36},
                        {imaging::kInterLanczos, 1.25, 48, 36},  {imaging::kInterLanczos, 1.2, 47, 36},
                        {imaging::kInterSuper, 0.5, 20, 15},     {imaging::kInterLanczos, 0.5, 20, 15},
                        {imaging::kInterLanczos, 1.2, 48, 37}};
    auto run = [&](const Job& j) {
        std::vector<uint8_t> out(size_t(j.DW) * j.DH * C);
        EXPECT_EQ(imaging::resize_8u(src.data(), W * C, Size{W, H}, out.data(), j.DW * C, Size{j.DW, j.DH}, j.f, j.f,
                                     j.code, C),
                  0);
        return out;
    };
    std::vector<std::vector<uint8_t>> fresh;
    // Each job runs on its own new thread, joined before the next one. These results therefore
    // come without any tables kept from earlier resizes.
    for (const Job& j : jobs) std::thread([&] { fresh.push_back(run(j)); }).join();
    // Three rounds on this one thread reuse recent tables. A table served to the wrong resize
    // would change its bytes.
    for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < std::size(jobs); ++i) EXPECT_EQ(run(jobs[i]), fresh[i]) << "job " << i << " round " << round;
}

}  // namespace
