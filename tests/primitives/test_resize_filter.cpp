/*
 * Tests constant arithmetic, a rectangular max filter and three resizers (float linear, byte
 * linear, supersampling) against references written out in the test. Images are primtest::Guarded
 * buffers with a row step, built over the sizes from primtest::test_sizes(). After each write,
 * guards_intact is checked so that any write outside the destination fails. Return codes seen here
 * are 0 on success, -3 for rejected mask, anchor or factors, and -1 for a null destination.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "guarded_image.h"
#include "zeva.hpp"

using primtest::Guarded;

namespace {

// The result must be the true quotient 5/3, which in float differs from multiplying by the rounded
// reciprocal of 3.
TEST(Arithmetic, DivisionIsTrue) {
    float v = 5.0f;
    DivideByConst(&v, 1, 1, 1, 3.0f);
    EXPECT_EQ(v, 5.0f / 3.0f);
    EXPECT_NE(v, 5.0f * (1.0f / 3.0f));
    float a[3] = {1, 2, 3};
    // Multiplies in place over one row of three floats, with a step of 3.
    MultByConst(a, 3, a, 3, 3, 1, -2.0f);
    EXPECT_EQ(a[2], -6.0f);
}

// A single 9 at (0,0), with the anchor at the mask centre, reaches every output whose window
// covers that corner. That gives a 2x2 block for mask 3 and a 3x3 block for mask 5.
TEST(MaxFilter, CornerSpreadsOverTheWindow) {
    for (int mask : {3, 5}) {
        float src[25] = {}, dst[25];
        src[0] = 9;
        ASSERT_EQ(MaxFilter(src, 5, dst, 5, 5, 5, mask, mask, mask / 2, mask / 2), 0);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x) EXPECT_EQ(dst[y * 5 + x], (x <= mask / 2 && y <= mask / 2) ? 9 : 0) << mask;
    }
    float v = 1, out = 0;
    // A zero mask width, and an anchor equal to the mask width, both return -3 and leave out
    // untouched.
    EXPECT_EQ(MaxFilter(&v, 1, &out, 1, 1, 1, 0, 3, 0, 1), -3);
    EXPECT_EQ(MaxFilter(&v, 1, &out, 1, 1, 1, 3, 3, 3, 1), -3);
    EXPECT_EQ(out, 0);
}

// With anchor (ax,ay), the window for (x,y) spans columns x-ax to x-ax+mw-1 and rows y-ay to
// y-ay+mh-1. Parts outside the image are ignored rather than padded.
TEST(MaxFilter, MatchesWindowScan) {
    std::mt19937 rng(11);
    for (primtest::Dim d : primtest::test_sizes())
        for (int mw : {1, 2, 3, 5, 8})
            for (int mh : {1, 3, 4, 7}) {
                // Anchors are random but always inside the mask, so even-sized and off-centre
                // windows are covered.
                const int ax = int(rng() % mw), ay = int(rng() % mh);
                Guarded<float> src(d.w, d.h), dst(d.w, d.h);
                src.randomize(rng, -100, 100);
                ASSERT_EQ(MaxFilter(src.data(), src.step(), dst.data(), dst.step(), d.w, d.h, mw, mh, ax, ay), 0);
                ASSERT_TRUE(dst.guards_intact());
                for (int y = 0; y < d.h; ++y)
                    for (int x = 0; x < d.w; ++x) {
                        float m = -1e30f;
                        for (int yy = std::max(0, y - ay); yy <= std::min(d.h - 1, y - ay + mh - 1); ++yy)
                            for (int xx = std::max(0, x - ax); xx <= std::min(d.w - 1, x - ax + mw - 1); ++xx)
                                m = std::max(m, src.at(xx, yy));
                        ASSERT_EQ(dst.at(x, y), m);
                    }
                // In place gives the same.
                Guarded<float> same = src;
                MaxFilter(same.data(), same.step(), same.data(), same.step(), d.w, d.h, mw, mh, ax, ay);
                ASSERT_EQ(same.mem, dst.mem);
            }
}

// With this call only rows 2 and 3 are written, each holding the horizontal pass of a source row.
// Rows 0 and 1 keep the fill value 222.
TEST(Resize, HorizontalPassOnly) {
    const unsigned char src[4] = {0, 100, 0, 100};
    unsigned char dst[16];
    std::fill(dst, dst + 16, 222);
    ASSERT_EQ(ResizeLinear0(src, 2, 2, 2, dst, 4, 1, 2.0, 2.0), 0);
    // Stretching 0..100 over four pixels puts samples at thirds, 33.3 and 66.7, and these truncate
    // to 33 and 66.
    const unsigned char row[4] = {0, 33, 66, 100};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(dst[y * 4 + x], 222);
    for (int y = 2; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(dst[y * 4 + x], row[x]);
    std::fill(dst, dst + 16, 222);
    ASSERT_EQ(ResizeLinear(src, 2, 2, 2, dst, 4, 1, 2.0, 2.0), 0);
    EXPECT_EQ(dst[2 * 4 + 1], 33);
    EXPECT_EQ(ResizeLinear(src, 2, 2, 2, dst, 4, 5, 2.0, 2.0), 0);
    EXPECT_EQ(ResizeLinear0(src, 2, 2, 2, dst, 4, 1, 0.5, 0.5), -3);  // rows would land above the image
}

// A 3x3 source is enlarged to 6x9, so the source step is 2/5 = 0.4 across and 2/8 = 0.25 down. For
// example, row 0 at x = 3 is 90 + 0.2 * (30 - 90) = 78.
TEST(Resize, FloatAndByteEnlargementDifferByTruncatedIncrements) {
    const float fsrc[9] = {0, 90, 30, 60, 120, 240, 255, 0, 100};
    unsigned char bsrc[9];
    for (int i = 0; i < 9; ++i) bsrc[i] = uint8_t(fsrc[i]);
    float fd[6 * 9];
    unsigned char bd[6 * 9];
    ASSERT_EQ(ResizeLinear(fsrc, 3, 3, 3, fd, 6, 6, 9, 1, 2.0, 3.0), 0);
    ASSERT_EQ(ResizeLinearUChar(bsrc, 3, 3, 3, bd, 6, 6, 9, 1, 2.0, 3.0), 0);
    const float row0[6] = {0, 36, 72, 78, 54, 30}, row4[6] = {60, 84, 108, 144, 192, 240},
                row8[6] = {255, 153, 51, 20, 60, 100};
    for (int x = 0; x < 6; ++x) {
        EXPECT_NEAR(fd[x], row0[x], 1e-4);
        EXPECT_NEAR(fd[4 * 6 + x], row4[x], 1e-4);
        EXPECT_NEAR(fd[8 * 6 + x], row8[x], 1e-4);
    }
    // Row 2 lies halfway between source rows 0 and 1. At x = 3 those give 78 and 144, so the float
    // result is exactly 111, while the byte path's truncated increments land one lower.
    EXPECT_EQ(fd[2 * 6 + 3], 111.0f);
    EXPECT_EQ(bd[2 * 6 + 3], 110);
    EXPECT_EQ(ResizeLinearUChar(bsrc, 1, 1, 3, bd, 6, 6, 9, 1, 2.0, 3.0), 0);
    // A null destination is rejected with -1.
    EXPECT_EQ(ResizeLinearUChar(bsrc, 3, 3, 3, nullptr, 6, 6, 9, 1, 2.0, 3.0), -1);
}

// The byte enlargement's horizontal pass against the walk it stands for:
// within an interval the first value directly, the next ones by adding the
// truncated increment and clamping, past the last interval the last pixel.
// With a vertical factor of 1 every destination row is its source row's pass.
TEST(Resize, ByteRowsFollowTheIncrementWalk) {
    std::mt19937 rng(19);
    const double factors[] = {1.0, 1.37, 2.0, 2.9, 4.25, 0.6, 0.3};
    for (int w : {2, 3, 9, 40})
        for (double f : factors)
            for (int c : {1, 3, 4}) {
                // Below a target width of 2, the step (w-1)/(tw-1) has a zero or negative divisor,
                // so those combinations are skipped.
                const double tw = f * w;
                if (tw < 2) continue;
                // The output width is the truncated target: w = 3 at 1.37 gives 4.11, so 4 pixels.
                const int wOut = int(tw), h = 3;
                Guarded<uint8_t> src(w, h, c), dst(wOut, h, c);
                src.randomize(rng);
                // Every fifth byte of row 1 alternates between 0 and 255, so the increments are
                // large and the clamping in the walk comes into play.
                for (int i = 0; i < w * c; i += 5) src.row(1)[i] = uint8_t(i % 2 ? 255 : 0);  // steep steps
                ASSERT_EQ(ResizeLinearUChar(src.data(), src.step(), w, h, dst.data(), dst.step(), wOut, h, c, f, 1.0), 0);
                ASSERT_TRUE(dst.guards_intact());
                // The source distance between output pixels. For w = 3 and f = 2 it is 2/5 = 0.4.
                const float sx = float((w - 1) / (tw - 1));
                for (int y = 0; y < h; ++y) {
                    const uint8_t* s = src.row(y);
                    std::vector<int> want(static_cast<size_t>(wOut * c)), inc(static_cast<size_t>(c));
                    int x = 0;
                    float p = 0;
                    for (int k = 0; k + 1 < w && x < wOut; ++k) {
                        // When the step exceeds 1 (reduction), whole intervals can be passed over
                        // without producing a pixel.
                        if (p >= float(k + 1)) continue;
                        for (int ch = 0; ch < c; ++ch) {
                            const float diff = float(s[(k + 1) * c + ch]) - float(s[k * c + ch]);
                            want[size_t(x * c + ch)] = int(std::min(255.0f, std::max(0.0f, float(s[k * c + ch]) + (p - float(k)) * diff)));
                            // The increment is the per-pixel change truncated toward zero: a
                            // difference of -155 at step 0.4 gives -62.
                            inc[size_t(ch)] = int(diff * sx);
                        }
                        // Later pixels in the same interval add the increment to the previous
                        // output and clamp, rather than interpolating again, so truncation error
                        // builds up along the interval.
                        for (++x, p += sx; x < wOut && p < float(k + 1); ++x, p += sx)
                            for (int ch = 0; ch < c; ++ch)
                                want[size_t(x * c + ch)] = std::min(255, std::max(0, want[size_t((x - 1) * c + ch)] + inc[size_t(ch)]));
                    }
                    // Pixels past the last interval copy the last source pixel.
                    for (; x < wOut; ++x)
                        for (int ch = 0; ch < c; ++ch) want[size_t(x * c + ch)] = s[(w - 1) * c + ch];
                    for (int i = 0; i < wOut * c; ++i)
                        ASSERT_EQ(dst.row(y)[i], want[size_t(i)]) << "w " << w << " f " << f << " c " << c << " at " << i;
                }
            }
}

// Both enlargements against direct interpolation at every pixel, with a
// destination smaller than the target on some runs (clipped, never overrun).
TEST(Resize, LinearMatchesDirectInterpolation) {
    std::mt19937 rng(13);
    const double factors[][2] = {{1.0, 1.0}, {1.5, 2.0}, {2.0, 1.25}, {3.0, 4.0}, {2.5, 1.7}};
    for (primtest::Dim d : primtest::test_sizes()) {
        // Interpolation needs a right and a lower neighbour, and the step divides by size minus
        // one, so one-pixel-wide or one-pixel-high sources are skipped.
        if (d.w < 2 || d.h < 2) continue;
        for (auto& f : factors)
            for (int c : {1, 3})
                for (int clip : {0, 1}) {
                    const int wt = int(f[0] * d.w), ht = int(f[1] * d.h);
                    // Clipping removes two columns and one row from the target, keeping at least
                    // one pixel.
                    const int dw = clip ? std::max(1, wt - 2) : wt, dh = clip ? std::max(1, ht - 1) : ht;
                    Guarded<float> fs(d.w, d.h, c), fdst(dw, dh, c);
                    Guarded<uint8_t> bs(d.w, d.h, c), bdst(dw, dh, c);
                    fs.randomize(rng);
                    for (int y = 0; y < d.h; ++y)
                        for (int i = 0; i < d.w * c; ++i) bs.row(y)[i] = uint8_t(fs.row(y)[i]);
                    ASSERT_EQ(ResizeLinear(fs.data(), fs.step(), d.w, d.h, fdst.data(), fdst.step(), dw, dh, c, f[0], f[1]), 0);
                    ASSERT_EQ(ResizeLinearUChar(bs.data(), bs.step(), d.w, d.h, bdst.data(), bdst.step(), dw, dh, c, f[0], f[1]), 0);
                    ASSERT_TRUE(fdst.guards_intact());
                    ASSERT_TRUE(bdst.guards_intact());
                    // The steps align the first and last output pixels with the first and last
                    // source pixels.
                    const double sx = (d.w - 1) / (f[0] * d.w - 1), sy = (d.h - 1) / (f[1] * d.h - 1);
                    auto sample = [&](auto& img, double px, double py, int k) {
                        // Capping the base index at the second-to-last pixel makes the far edge
                        // sample with fraction 1, never reading past the image.
                        const int ix = std::min(int(px), d.w - 2), iy = std::min(int(py), d.h - 2);
                        const double fx = px - ix, fy = py - iy;
                        const double top = img.at(ix, iy, k) + fx * (img.at(ix + 1, iy, k) - img.at(ix, iy, k));
                        const double bot = img.at(ix, iy + 1, k) + fx * (img.at(ix + 1, iy + 1, k) - img.at(ix, iy + 1, k));
                        return top + fy * (bot - top);
                    };
                    const double tol = std::ceil(f[0]) + std::ceil(f[1]) + 1;  // truncated increments add up along both passes
                    // Only the overlap of the written destination and the full target is checked.
                    for (int y = 0; y < std::min(dh, ht); ++y)
                        for (int x = 0; x < std::min(dw, wt); ++x)
                            for (int k = 0; k < c; ++k) {
                                ASSERT_NEAR(fdst.at(x, y, k), sample(fs, x * sx, y * sy, k), 1e-2)
                                    << d.w << "x" << d.h << " f " << f[0] << "," << f[1] << " at " << x << "," << y;
                                ASSERT_NEAR(bdst.at(x, y, k), sample(bs, x * sx, y * sy, k), tol);
                            }
                }
    }
}

TEST(Resize, SuperSampling) {
    Guarded<uint8_t> flat(8, 6), half(4, 3);
    flat.fill(200);
    // Halving a flat 200 image must give 200 everywhere.
    ASSERT_EQ(ResizeSuperSampling(flat.data(), flat.step(), 8, 6, half.data(), half.step(), 4, 3, 1, 0.5, 0.5), 0);
    ASSERT_TRUE(half.guards_intact());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(half.at(x, y), 200);
    Guarded<uint8_t> seven(4, 3, 7);
    const Guarded<uint8_t> untouched = seven;
    // Seven channels return 0 but leave every byte of the destination as it was.
    EXPECT_EQ(ResizeSuperSampling(flat.data(), flat.step(), 8, 6, seven.data(), seven.step(), 4, 3, 7, 0.5, 0.5), 0);
    EXPECT_EQ(seven.mem, untouched.mem);
    EXPECT_EQ(ResizeSuperSampling(flat.data(), flat.step(), 8, 6, half.data(), half.step(), 4, 3, 1, 0.0, 0.5), -3);
    EXPECT_EQ(ResizeSuperSampling(flat.data(), flat.step(), 8, 6, half.data(), half.step(), 4, 3, 1, 1e9, 1e9), -3);  // N = 0

    // Against the exact area mean.
    std::mt19937 rng(17);
    for (primtest::Dim d : primtest::test_sizes())
        for (double f : {0.5, 0.25, 1.0 / 3})
            for (int c : {1, 3, 4, 6}) {
                // Destination sides are truncated: a width of 5 at 0.5 gives 2.
                const int dw = int(f * d.w), dh = int(f * d.h);
                if (dw < 1 || dh < 1) continue;
                Guarded<uint8_t> src(d.w, d.h, c), dst(dw, dh, c);
                src.randomize(rng);
                ASSERT_EQ(ResizeSuperSampling(src.data(), src.step(), d.w, d.h, dst.data(), dst.step(), dw, dh, c, f, f), 0);
                ASSERT_TRUE(dst.guards_intact());
                // Source pixels per destination pixel, for example 4 at a factor of 0.25.
                const double span = 1 / f;
                for (int y = 0; y < dh; ++y)
                    for (int x = 0; x < dw; ++x)
                        for (int k = 0; k < c; ++k) {
                            double sum = 0, area = 0;
                            // Source rows overlapping the interval [y*span, (y+1)*span), cut at
                            // the image height. The columns below are chosen the same way.
                            for (int yy = int(y * span); yy < std::min<double>(d.h, std::ceil((y + 1) * span)); ++yy)
                                for (int xx = int(x * span); xx < std::min<double>(d.w, std::ceil((x + 1) * span)); ++xx) {
                                    // wy and wx are the overlap lengths of the source pixel with
                                    // the destination interval, so partly covered pixels count
                                    // only in part.
                                    const double wy = std::min<double>(yy + 1, (y + 1) * span) - std::max<double>(yy, y * span);
                                    const double wx = std::min<double>(xx + 1, (x + 1) * span) - std::max<double>(xx, x * span);
                                    sum += wx * wy * src.at(xx, yy, k);
                                    area += wx * wy;
                                }
                            ASSERT_NEAR(dst.at(x, y, k), sum / area, 2.0) << f << " " << x << "," << y;
                            if (f == 0.5 && area == 4) {  // whole 2 x 2 blocks: the truncated mean exactly
                                ASSERT_EQ(dst.at(x, y, k), int(sum) / 4) << c << " at " << x << "," << y;
                            }
                        }
            }
}

}  // namespace
