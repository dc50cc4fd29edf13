/*
 * Checks the channel-level primitives on 8-bit and float images. Hand-worked cases fix exact
 * values, saturation, refusals and what must stay unwritten; then each operation runs over
 * test_sizes against a naive loop on Guarded buffers whose row pads differ between source and
 * destination. Whole buffers are compared, so padding, guards and channels an operation should not
 * touch must all keep their earlier bytes. Round trips through Separate and Collect and through a
 * histogram close the float and 8-bit paths.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "guarded_image.h"
#include "zeva.hpp"

using primtest::Guarded;

namespace {

// Reference grey in 20-bit fixed point: the three weights sum to 1048575, one below 2^20, so white
// gives 255*1048575 >> 20 = 254 and (255,0,0) gives 313524*255 >> 20 = 76.
uint8_t default_grey(int p0, int p1, int p2) { return uint8_t((313524u * p0 + 615514u * p1 + 119537u * p2) >> 20); }

TEST(ChannelOps, GreyWithDefaultWeights) {
    const unsigned char px[][3] = {{255, 255, 255}, {1, 1, 1}, {100, 100, 100}, {255, 0, 0}, {0, 0, 0}};
    const int expect[] = {254, 0, 99, 76, 0};
    for (int i = 0; i < 5; ++i) {
        unsigned char g = 7;
        // Arguments are source, step, destination, step, width, height and values a pixel; g
        // starts at 7 so a value left unwritten would show.
        ASSERT_EQ(ColorToGray(px[i], 3, &g, 1, 1, 1, 3), 0);
        EXPECT_EQ(g, expect[i]) << i;
    }
}

TEST(ChannelOps, GreyWithGivenWeightsWrapsWithoutOverflow) {
    const unsigned char px[3] = {255, 255, 255};
    unsigned char g = 0;
    const float bt601[3] = {0.299f, 0.587f, 0.114f};
    ColorToGray(px, 3, &g, 1, 1, 1, 3, bt601);
    // Given weights are each scaled by 2^20 and truncated to integers before summing, and the sum
    // times 255 is shifted down by 20.
    EXPECT_EQ(g, uint8_t(((int64_t(0.299f * 1048576) + int64_t(0.587f * 1048576) + int64_t(0.114f * 1048576)) * 255) >> 20));
    // Large and negative weights only wrap; they do not trap or read outside.
    const float wild[3] = {3000.0f, -1e30f, std::numeric_limits<float>::quiet_NaN()};
    // Only the return code is checked for these weights.
    EXPECT_EQ(ColorToGray(px, 3, &g, 1, 1, 1, 3, wild), 0);
}

TEST(ChannelOps, SaturatingAdd) {
    unsigned char a[2] = {200, 100}, b[2] = {100, 100};
    // Add writes the saturated sum into its second buffer: 200+100 clamps to 255, and 100+100
    // gives 200.
    Add(a, 2, b, 2, 2, 1, 1);
    EXPECT_EQ(b[0], 255);
    EXPECT_EQ(b[1], 200);
}

TEST(ChannelOps, HistogramOfEmptyImageIsCleared) {
    int hist[256];
    for (int& v : hist) v = 5;
    unsigned char px = 3;
    // With width 0 every bin is still reset to zero, so none of the starting 5s survive.
    Histogram(&px, 1, hist, 0, 1);
    for (int v : hist) EXPECT_EQ(v, 0);
}

TEST(ChannelOps, SwapsRefuseOtherChannelCounts) {
    Guarded<unsigned char> src(3, 2, 2), dst(3, 2, 2);
    std::mt19937 rng(1);
    src.randomize(rng);
    // Two values a pixel is refused with -3 by the copying swap, and the in-place form refuses 5.
    EXPECT_EQ(SwapChannels13(src.data(), src.step(), dst.data(), dst.step(), 3, 2, 2), -3);
    EXPECT_EQ(ZEVA_SwapRedAndBlueChannels(src.data(), src.step(), 3, 2, 5), -3);
    // dst was never written by the test, so each of its 6 values in both rows must still hold the
    // guard byte.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(dst.row(i / 6)[i % 6], primtest::kGuard);
    // Alpha untouched by the in-place swap.
    unsigned char px[8] = {1, 2, 3, 40, 5, 6, 7, 80};
    // In place on 4 values a pixel, values 0 and 2 trade places and value 3 stays.
    EXPECT_EQ(ZEVA_SwapRedAndBlueChannels(px, 8, 2, 1, 4), 0);
    const unsigned char want[8] = {3, 2, 1, 40, 7, 6, 5, 80};
    EXPECT_EQ(std::memcmp(px, want, 8), 0);
}

TEST(ChannelOps, CopyWithoutAlphaKeepsDestinationAlpha) {
    unsigned char src[8] = {1, 2, 3, 4, 5, 6, 7, 8}, dst[8] = {0, 0, 0, 90, 0, 0, 0, 91};
    // Four values to four with last arguments 1, 1: the first three values copy and each
    // destination fourth value is kept.
    CopyWithoutAlpha(src, 8, dst, 8, 2, 1, 1, 1);
    const unsigned char want[8] = {1, 2, 3, 90, 5, 6, 7, 91};
    EXPECT_EQ(std::memcmp(dst, want, 8), 0);
    unsigned char untouched[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // A width of 0 or a negative width writes nothing.
    CopyWithoutAlpha(src, 8, untouched, 8, 0, 1, 1, 0);  // no width: nothing at all
    CopyWithoutAlpha(src, 8, untouched, 8, -3, 1, 0, 1);
    for (unsigned char v : untouched) EXPECT_EQ(v, 9);
}

TEST(ChannelOps, TransposeShapeAndUnsupportedChannels) {
    const unsigned char src[6] = {1, 2, 3, 4, 5, 6};  // 3 wide, 2 rows
    unsigned char dst[6] = {};
    // Arguments are source, step, destination, step, source width and height, values a pixel; the
    // 3x2 source becomes 2 wide and 3 tall, so source columns become rows.
    EXPECT_EQ(Transpose(src, 3, dst, 2, 3, 2, 1), 0);
    const unsigned char want[6] = {1, 4, 2, 5, 3, 6};
    EXPECT_EQ(std::memcmp(dst, want, 6), 0);
    unsigned char none[6] = {};
    // Two values a pixel returns 0 but writes nothing.
    EXPECT_EQ(Transpose(src, 3, none, 2, 3, 2, 2), 0);
    for (unsigned char v : none) EXPECT_EQ(v, 0);
}

TEST(ChannelOps, AbsVectClearsTheSignBit) {
    float v[3] = {-0.0f, -3.5f, 2.0f};
    AbsVect(v, 3);
    // signbit is needed because -0.0f == 0.0f compares true.
    EXPECT_FALSE(std::signbit(v[0]));
    EXPECT_EQ(v[1], 3.5f);
    EXPECT_EQ(v[2], 2.0f);
}

// Every copying primitive of the family against a naive loop, over random
// sizes, with guards around each destination.
struct Case8 {
    const char* name;
    int srcC, dstC;  // values a pixel in source and destination
    // run calls the primitive and returns its code; reference writes the expected result into a
    // copy of the destination.
    std::function<int(Guarded<uint8_t>&, Guarded<uint8_t>&)> run;
    std::function<void(Guarded<uint8_t>&, Guarded<uint8_t>&)> reference;
};

TEST(ChannelOps, EightBitOperationsMatchNaiveLoops) {
    const std::vector<Case8> cases = {
        {"Swap3", 3, 3, [](auto& s, auto& d) { return SwapChannels13(s.data(), s.step(), d.data(), d.step(), s.w, s.h, 3); },
         [](auto& s, auto& d) {
             for (int y = 0; y < s.h; ++y)
                 for (int x = 0; x < s.w; ++x)
                     for (int k = 0; k < 3; ++k) d.at(x, y, k) = s.at(x, y, 2 - k);
         }},
        {"Swap4", 4, 4, [](auto& s, auto& d) { return SwapChannels13(s.data(), s.step(), d.data(), d.step(), s.w, s.h, 4); },
         [](auto& s, auto& d) {
             for (int y = 0; y < s.h; ++y)
                 for (int x = 0; x < s.w; ++x) {
                     for (int k = 0; k < 3; ++k) d.at(x, y, k) = s.at(x, y, 2 - k);
                     d.at(x, y, 3) = s.at(x, y, 3);
                 }
         }},
        {"Add", 3, 3, [](auto& s, auto& d) { return Add(s.data(), s.step(), d.data(), d.step(), s.w, s.h, 3); },
         [](auto& s, auto& d) {
             for (int y = 0; y < s.h; ++y)
                 for (int i = 0; i < s.w * 3; ++i) d.row(y)[i] = uint8_t(std::min(255, s.row(y)[i] + d.row(y)[i]));
         }},
        {"Grey4", 4, 1, [](auto& s, auto& d) { return ColorToGray(s.data(), s.step(), d.data(), d.step(), s.w, s.h, 4); },
         [](auto& s, auto& d) {
             for (int y = 0; y < s.h; ++y)
                 for (int x = 0; x < s.w; ++x) d.at(x, y) = default_grey(s.at(x, y, 0), s.at(x, y, 1), s.at(x, y, 2));
         }},
        {"Copy", 3, 3, [](auto& s, auto& d) { return Copy(s.data(), s.step(), d.data(), d.step(), s.w, s.h, 3); },
         [](auto& s, auto& d) {
             for (int y = 0; y < s.h; ++y)
                 for (int i = 0; i < s.w * 3; ++i) d.row(y)[i] = s.row(y)[i];
         }},
        {"NoAlpha43", 4, 3,
         [](auto& s, auto& d) { return CopyWithoutAlpha(s.data(), s.step(), d.data(), d.step(), s.w, s.h, 1, 0); },
         [](auto& s, auto& d) {
             // Only the first three values of each pixel are written; in NoAlpha34 each
             // destination fourth value keeps its random fill.
             for (int y = 0; y < s.h; ++y)
                 for (int x = 0; x < s.w; ++x)
                     for (int k = 0; k < 3; ++k) d.at(x, y, k) = s.at(x, y, k);
         }},
        {"NoAlpha34", 3, 4,
         [](auto& s, auto& d) { return CopyWithoutAlpha(s.data(), s.step(), d.data(), d.step(), s.w, s.h, 0, 2); },
         [](auto& s, auto& d) {
             for (int y = 0; y < s.h; ++y)
                 for (int x = 0; x < s.w; ++x)
                     for (int k = 0; k < 3; ++k) d.at(x, y, k) = s.at(x, y, k);
         }},
        {"CopyChannel", 1, 3,
         [](auto& s, auto& d) { return CopyChannel(s.data(), s.step(), d.data() + 1, d.step(), s.w, s.h, 3); },
         [](auto& s, auto& d) {
             // CopyChannel gets d.data()+1 with 3 values a pixel, so it writes channel 1 of each
             // destination pixel and channels 0 and 2 keep their fill.
             for (int y = 0; y < s.h; ++y)
                 for (int x = 0; x < s.w; ++x) d.at(x, y, 1) = s.at(x, y);
         }},
        {"SetChannel", 4, 4,
         [](auto& s, auto& d) { return SetChannel(77, d.data() + 3, d.step(), s.w, s.h, 4); },
         [](auto& s, auto& d) {
             // SetChannel gets d.data()+3 with 4 values a pixel, so only each pixel's fourth value
             // becomes 77; no source is read.
             for (int y = 0; y < s.h; ++y)
                 for (int x = 0; x < s.w; ++x) d.at(x, y, 3) = 77;
         }},
        {"Transpose3", 3, 3,
         [](auto& s, auto& d) { return Transpose(s.data(), s.step(), d.data(), d.step(), s.w, s.h, 3); },
         [](auto& s, auto& d) {
             // Source (x,y) goes to destination (y,x).
             for (int y = 0; y < s.h; ++y)
                 for (int x = 0; x < s.w; ++x)
                     for (int k = 0; k < 3; ++k) d.at(y, x, k) = s.at(x, y, k);
         }},
        {"Transpose1", 1, 1,
         [](auto& s, auto& d) { return Transpose(s.data(), s.step(), d.data(), d.step(), s.w, s.h, 1); },
         [](auto& s, auto& d) {
             for (int y = 0; y < s.h; ++y)
                 for (int x = 0; x < s.w; ++x) d.at(y, x) = s.at(x, y);
         }},
    };
    std::mt19937 rng(7);
    for (const Case8& c : cases)
        for (primtest::Dim dim : primtest::test_sizes()) {
            // Names starting with Transpose get a destination with width and height swapped.
            const bool transposed = std::string(c.name).rfind("Transpose", 0) == 0;
            const int dw = transposed ? dim.h : dim.w, dh = transposed ? dim.w : dim.h;
            // Row pads 5 and 2 make source and destination steps differ, so a primitive that used
            // one step for both would fail.
            Guarded<uint8_t> src(dim.w, dim.h, c.srcC, 5), dst(dw, dh, c.dstC, 2);
            src.randomize(rng);
            // Random destination contents mean any value an operation must leave alone is checked
            // against its fill.
            dst.randomize(rng);
            Guarded<uint8_t> want = dst;
            ASSERT_EQ(c.run(src, dst), 0) << c.name;
            c.reference(src, want);
            ASSERT_TRUE(dst.guards_intact()) << c.name << " " << dim.w << "x" << dim.h;
            // Comparing mem whole checks pixels, row padding and guards at once.
            ASSERT_EQ(dst.mem, want.mem) << c.name << " " << dim.w << "x" << dim.h;
        }
}

TEST(ChannelOps, FloatConversionAdditionAndChannelsRoundTrip) {
    std::mt19937 rng(3);
    for (primtest::Dim dim : primtest::test_sizes()) {
        Guarded<uint8_t> bytes(dim.w, dim.h, 3);
        bytes.randomize(rng);
        Guarded<float> f(dim.w, dim.h, 3);
        // Steps here are in elements; each byte must become exactly its float value.
        ConvertUCharToFloat(bytes.data(), bytes.step(), f.data(), f.step(), dim.w, dim.h, 3);
        ASSERT_TRUE(f.guards_intact());
        for (int y = 0; y < dim.h; ++y)
            for (int i = 0; i < dim.w * 3; ++i) ASSERT_EQ(f.row(y)[i], float(bytes.row(y)[i]));

        // acc is one value a pixel but w*3 wide, matching f's three-value rows element for
        // element.
        Guarded<float> acc(dim.w * 3, dim.h, 1);
        acc.randomize(rng, -10, 10);
        Guarded<float> want = acc;
        // AddFloat takes steps in bytes, unlike the calls above, and a width in values; it adds f
        // into acc.
        AddFloat(f.data(), f.step_bytes(), acc.data(), acc.step_bytes(), dim.w * 3, dim.h);
        ASSERT_TRUE(acc.guards_intact());
        for (int y = 0; y < dim.h; ++y)
            for (int i = 0; i < dim.w * 3; ++i) ASSERT_EQ(acc.row(y)[i], want.row(y)[i] + f.row(y)[i]);

        // Separate then Collect reproduces the source, 8-bit and float.
        std::vector<Guarded<uint8_t>> planes(3, Guarded<uint8_t>(dim.w, dim.h, 1, 4));
        // Separate writes value k of each pixel to plane k; all planes share one step.
        unsigned char* p[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
        Separate(bytes.data(), bytes.step(), p, planes[0].step(), dim.w, dim.h, 3);
        for (auto& pl : planes) ASSERT_TRUE(pl.guards_intact());
        // The last pixel's third value is checked directly as well as through the round trip.
        ASSERT_EQ(planes[2].at(dim.w - 1, dim.h - 1), bytes.at(dim.w - 1, dim.h - 1, 2));
        Guarded<uint8_t> back(dim.w, dim.h, 3);
        Collect(p, planes[0].step(), back.data(), back.step(), dim.w, dim.h, 3);
        ASSERT_TRUE(back.guards_intact());
        // Rows are compared over w*3 bytes only, since the pads are never written.
        for (int y = 0; y < dim.h; ++y) ASSERT_EQ(std::memcmp(back.row(y), bytes.row(y), dim.w * 3), 0);

        std::vector<Guarded<float>> fp(3, Guarded<float>(dim.w, dim.h, 1, 2));
        float* q[3] = {fp[0].data(), fp[1].data(), fp[2].data()};
        Separate(f.data(), f.step(), q, fp[0].step(), dim.w, dim.h, 3);
        Guarded<float> fback(dim.w, dim.h, 3);
        Collect(q, fp[0].step(), fback.data(), fback.step(), dim.w, dim.h, 3);
        ASSERT_TRUE(fback.guards_intact());
        // w*12 bytes is w pixels of three 4-byte floats.
        for (int y = 0; y < dim.h; ++y) ASSERT_EQ(std::memcmp(fback.row(y), f.row(y), dim.w * 12), 0);

        int hist[256];
        // A width of w*3 counts every value of a row, so all three channels add to the same 256
        // bins.
        Histogram(bytes.data(), bytes.step(), hist, dim.w * 3, dim.h);
        int want_hist[256] = {};
        for (int y = 0; y < dim.h; ++y)
            for (int i = 0; i < dim.w * 3; ++i) ++want_hist[bytes.row(y)[i]];
        ASSERT_EQ(std::memcmp(hist, want_hist, sizeof hist), 0);
    }
}

}  // namespace
