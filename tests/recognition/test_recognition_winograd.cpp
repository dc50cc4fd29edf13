// 3 x 3 layers by transformed 2 x 2 tiles against a plain double-precision
// convolution with a zero border, biases and the max-feature-map step, on
// every instruction set the processor has.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "recognition/recognition_kernels.h"
#include "recognition/recognition_winograd.h"
#include "recognition_reference.h"

namespace {

namespace rk = recognition_kernels;

// Pins an engine for one scope and restores the automatic choice on exit, including when an ASSERT
// leaves the test early.
struct ForcedOps {
    explicit ForcedOps(const rk::Ops* o) { rk::force_ops(o); }
    ~ForcedOps() { rk::force_ops(nullptr); }
};

TEST(RecognitionWinograd, MatchesPlainConvolution) {
    struct {
        int W, H, depth, count, ways;
    } const cases[] = {// 4 x 4 tiles
                       {12, 12, 5, 16, 4},
                       {24, 24, 3, 8, 2},
                       {48, 48, 2, 8, 4},
                       {8, 4, 40, 8, 1},
                       // 2 x 2 tiles
                       {6, 10, 2, 24, 1},
                       {14, 14, 3, 8, 4}};
    std::vector<const rk::Ops*> engines{&rk::portable_ops()};
    if (rk::avx2_ops()) engines.push_back(rk::avx2_ops());
    if (rk::avx512_ops()) engines.push_back(rk::avx512_ops());
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    for (const rk::Ops* ops : engines) {
        ForcedOps force(ops);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(ops->name) + " " + std::to_string(c.W) + "x" + std::to_string(c.H) + " ways " +
                         std::to_string(c.ways));
            ASSERT_TRUE(recognition_winograd::fits(c.W, c.H));
            // Each channel has a one-pixel zero border, so the image sits at 1..W, 1..H. The 3
            // extra floats per plane make the channel stride differ from Wp * Hp, which checks
            // that convolve honours the given stride.
            const int Wp = c.W + 2, Hp = c.H + 2;
            const ptrdiff_t plane = ptrdiff_t(Wp) * Hp + 3;  // planes need not be packed
            std::vector<float> in(size_t(plane) * c.depth, 0.f);
            for (int ch = 0; ch < c.depth; ++ch)
                for (int y = 1; y <= c.H; ++y)
                    for (int x = 1; x <= c.W; ++x) in[size_t(ch * plane + y * Wp + x)] = u(rng);
            rec_ref::Layer layer(3, c.depth, c.count, rng, 0.5f);
            // Output maps after the max-feature-map. For example, 16 outputs with 4 ways give 4
            // maps.
            const int mapped = c.count / c.ways;
            // Four trailing 9s guard the end. Dense maps fill exactly mapped * W * H values, map r
            // starting at r * W * H.
            std::vector<float> out(size_t(mapped) * c.W * c.H + 4, 9.f);  // the guard stays
            recognition_winograd::Buffers buffers;
            recognition_winograd::convolve(in.data(), plane, c.W, c.H, layer.rec, c.ways, out.data(), buffers);
            for (int r = 0; r < mapped; ++r)
                for (int y = 0; y < c.H; ++y)
                    for (int x = 0; x < c.W; ++x) {
                        double best = -1e30;
                        for (int k = 0; k < c.ways; ++k) {
                            // Channels are grouped with a stride of mapped, as in Tensor3::mfm:
                            // map r takes the largest of channels r, r + mapped, and so on.
                            const int o = r + k * mapped;
                            double sum = layer.b[size_t(o)];
                            for (int ch = 0; ch < c.depth; ++ch)
                                for (int ky = 0; ky < 3; ++ky)
                                    for (int kx = 0; kx < 3; ++kx)
                                        sum += double(layer.w[size_t((o * c.depth + ch) * 9 + ky * 3 + kx)]) *
                                               in[size_t(ch * plane + (y + ky) * Wp + x + kx)];
                            best = std::max(best, sum);
                        }
                        // The tolerance is relative for large sums and absolute near zero.
                        ASSERT_NEAR(out[size_t((r * c.H + y) * c.W + x)], best, 1e-4 * (1 + std::fabs(best)))
                            << r << " " << x << "," << y;
                    }
            for (size_t i = size_t(mapped) * c.W * c.H; i < out.size(); ++i) ASSERT_EQ(out[i], 9.f);
        }
    }
}

// The default vector tiling must equal the scalar steps (last argument true) exactly.
TEST(RecognitionWinograd, VectorInputTilesEqualTheScalarSteps) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-300.f, 300.f);
    for (const int side : {4, 8, 12, 20, 24, 48}) {
        SCOPED_TRACE(side);
        // Tiles of 4 x 4 outputs, rounded up to a multiple of 16. For side 20: 25 tiles, padded to
        // 32.
        const int Wp = side + 2, tiles = (side / 4) * (side / 4), padded = (tiles + 15) / 16 * 16;
        std::vector<float> in(size_t(Wp) * Wp);
        for (float& v : in) v = u(rng);
        // Three times the padded count is left per row, so anything written past the tiles shows
        // up as a changed 7.
        const ptrdiff_t xiStride = ptrdiff_t(padded) * 3;  // room for other channels between
        // 36 rows, one for each value of a 6 x 6 transformed input tile, both filled with the
        // guard value 7.
        std::vector<float> fast(size_t(xiStride) * 36, 7.f), plain(fast);
        recognition_winograd::input_tiles4(in.data(), side, side, xiStride, padded, fast.data());
        recognition_winograd::input_tiles4(in.data(), side, side, xiStride, padded, plain.data(), true);
        for (size_t i = 0; i < fast.size(); ++i) ASSERT_EQ(fast[i], plain[i]) << i;  // bit for bit, guards too
    }
}

// Maps placed into the inside of wider rows, plain or 2 x 2 max-pooled,
// equal the dense maps (pooled by hand); nothing else of the rows is touched.
TEST(RecognitionWinograd, PlacesMapsIntoPaddedRows) {
    struct {
        int side, ways;
        bool pool;
    } const cases[] = {{12, 4, false}, {12, 2, true}, {24, 4, true}, {10, 1, true}, {6, 2, false}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.side) + (c.pool ? " pooled" : ""));
        const int Wp = c.side + 2, depth = 3, count = 16, mapped = count / c.ways;
        std::vector<float> in(size_t(Wp) * Wp * depth, 0.f);
        for (int ch = 0; ch < depth; ++ch)
            for (int y = 1; y <= c.side; ++y)
                for (int x = 1; x <= c.side; ++x) in[size_t((ch * Wp + y) * Wp + x)] = u(rng);
        rec_ref::Layer layer(3, depth, count, rng, 0.5f);
        recognition_winograd::Buffers buffers;
        std::vector<float> dense(size_t(mapped) * c.side * c.side);
        // The dense output is the reference that the placed output must reproduce.
        recognition_winograd::convolve(in.data(), ptrdiff_t(Wp) * Wp, c.side, c.side, layer.rec, c.ways, dense.data(),
                                       buffers);
        // Each map row is 3 values wider than the map, with one extra row per map, all holding 9,
        // which must stay untouched. Pooled side 12 gives side 6, row 9 and plane 63.
        const int side = c.pool ? c.side / 2 : c.side, row = side + 3, plane = row * (side + 1);
        std::vector<float> placed(size_t(plane) * mapped, 9.f);
        // Output names the destination, plane stride, row stride, and whether to pool 2 x 2 while
        // placing.
        recognition_winograd::convolve(in.data(), ptrdiff_t(Wp) * Wp, c.side, c.side, layer.rec, c.ways,
                                       recognition_winograd::Output{placed.data(), plane, row, c.pool}, buffers);
        for (int r = 0; r < mapped; ++r)
            for (int y = 0; y <= side; ++y)
                for (int x = 0; x < row; ++x) {
                    const float got = placed[size_t(r * plane + y * row + x)];
                    if (y == side || x >= side) {
                        ASSERT_EQ(got, 9.f);
                        continue;
                    }
                    const float* d = &dense[size_t(r) * c.side * c.side];
                    const int s = c.side;
                    // Pooled cell (x, y) is the largest of the dense block at (2x, 2y), (2x+1,
                    // 2y), (2x, 2y+1), (2x+1, 2y+1).
                    const float want =
                        c.pool ? std::max(std::max(d[2 * y * s + 2 * x], d[2 * y * s + 2 * x + 1]),
                                          std::max(d[(2 * y + 1) * s + 2 * x], d[(2 * y + 1) * s + 2 * x + 1]))
                               : d[y * s + x];
                    // Exact equality holds because pooling and placing only copy values and do not
                    // round.
                    ASSERT_EQ(got, want) << r << " " << x << "," << y;
                }
    }
}

// Small maps run with the output channels in the vector lanes; the values
// equal those of the tiles-in-lanes form bit for bit on every engine, and
// both agree with the plain convolution.
TEST(RecognitionWinograd, ChannelLanesEqualTileLanes) {
    struct {
        int side, depth, count, ways;
        bool pool;
    } const cases[] = {{12, 5, 64, 4, false}, {12, 4, 64, 2, true}, {8, 3, 64, 1, false},
                       {4, 7, 128, 4, true},  {24, 3, 64, 4, true}, {28, 2, 64, 2, true}};
    std::vector<const rk::Ops*> engines{&rk::portable_ops()};
    if (rk::avx2_ops()) engines.push_back(rk::avx2_ops());
    if (rk::avx512_ops()) engines.push_back(rk::avx512_ops());
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    for (const rk::Ops* ops : engines) {
        ForcedOps force(ops);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(ops->name) + " " + std::to_string(c.side) + " ways " + std::to_string(c.ways));
            const int Wp = c.side + 2, mapped = c.count / c.ways;
            std::vector<float> in(size_t(Wp) * Wp * c.depth, 0.f);
            for (int ch = 0; ch < c.depth; ++ch)
                for (int y = 1; y <= c.side; ++y)
                    for (int x = 1; x <= c.side; ++x) in[size_t((ch * Wp + y) * Wp + x)] = u(rng);
            rec_ref::Layer layer(3, c.depth, c.count, rng, 0.5f);
            // Pooled outputs have half the side. Here the planes are packed, with plane side *
            // side.
            const int side = c.pool ? c.side / 2 : c.side, plane = side * side;
            std::vector<float> lanes(size_t(plane) * mapped, 9.f), tiles(lanes);
            recognition_winograd::Buffers byChannel, byTile;
            // byTile clears by_channel to force the tiles-in-lanes form; byChannel keeps the
            // default Buffers.
            byTile.by_channel = false;
            recognition_winograd::convolve(in.data(), ptrdiff_t(Wp) * Wp, c.side, c.side, layer.rec, c.ways,
                                           recognition_winograd::Output{lanes.data(), plane, side, c.pool}, byChannel);
            recognition_winograd::convolve(in.data(), ptrdiff_t(Wp) * Wp, c.side, c.side, layer.rec, c.ways,
                                           recognition_winograd::Output{tiles.data(), plane, side, c.pool}, byTile);
            for (size_t i = 0; i < lanes.size(); ++i) ASSERT_EQ(lanes[i], tiles[i]) << i;
            // Pooled maps were already checked against the tile form. The plain sums below are
            // unpooled.
            if (c.pool) continue;
            // Maps 0, 7, 14 and so on sample the output without the full cost.
            for (int r = 0; r < mapped; r += 7)  // a few maps against the plain sums
                for (int y = 0; y < c.side; ++y)
                    for (int x = 0; x < c.side; ++x) {
                        double best = -1e30;
                        for (int k = 0; k < c.ways; ++k) {
                            const int o = r + k * mapped;
                            double sum = layer.b[size_t(o)];
                            for (int ch = 0; ch < c.depth; ++ch)
                                for (int t = 0; t < 9; ++t)
                                    sum += double(layer.w[size_t((o * c.depth + ch) * 9 + t)]) *
                                           in[size_t((ch * Wp + y + t / 3) * Wp + x + t % 3)];
                            best = std::max(best, sum);
                        }
                        ASSERT_NEAR(lanes[size_t(r * plane + y * c.side + x)], best, 1e-4 * (1 + std::fabs(best)));
                    }
        }
    }
}

// Sides of 13, a height of 1 and an empty map are refused, and a 2 x 2 map is accepted.
TEST(RecognitionWinograd, OddSidesAreLeftToTheDirectPath) {
    EXPECT_FALSE(recognition_winograd::fits(13, 12));
    EXPECT_FALSE(recognition_winograd::fits(12, 1));
    EXPECT_FALSE(recognition_winograd::fits(0, 0));
    EXPECT_TRUE(recognition_winograd::fits(2, 2));
}

}  // namespace
