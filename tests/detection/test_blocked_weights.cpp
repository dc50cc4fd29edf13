/*
 * Tests blocked_weights, which regroups weights stored channel by channel, each with its taps in a
 * row, into blocks of 16 output channels laid out tap by tap. pack fills a buffer of size()
 * floats. For a CNN_Weights record, of() builds the regrouping into the caller's scratch vector,
 * unless keep() registered the array and the shape matches; then it returns one shared copy and
 * leaves the scratch empty. forget() undoes keep(). The last test makes these lookups from several
 * threads at once.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "detection/blocked_weights.h"

namespace {

// A stride-1 K x K record over w. The vector must outlive the record, because weights points into
// its storage.
CNN_Weights record(const std::vector<float>& w, int k, int depth, int count) {
    CNN_Weights l;
    l.kw = l.kh = k;
    l.depth_in = depth;
    l.count_out = count;
    l.stride = 1;
    l.weights = w.data();
    return l;
}

TEST(BlockedWeights, BlocksOfSixteenChannelsTapByTapZeroPadded) {
    const int count = 20, taps = 3;
    std::vector<float> w(count * taps);
    for (int o = 0; o < count; ++o)
        for (int t = 0; t < taps; ++t) w[o * taps + t] = float(100 * o + t + 1);
    // 20 channels need two blocks of 16, so the size is 2 * 3 * 16 = 96 floats, and channels 20 to
    // 31 are zero padding.
    ASSERT_EQ(blocked_weights::size(count, taps), size_t(2 * taps * 16));
    // Filled with -1 so that any slot pack leaves unwritten fails the check below.
    std::vector<float> out(blocked_weights::size(count, taps), -1.f);
    blocked_weights::pack(w.data(), count, taps, out.data());
    for (int b = 0; b < 2; ++b)
        for (int t = 0; t < taps; ++t)
            for (int j = 0; j < 16; ++j) {
                const int o = b * 16 + j;
                // Slot (b * taps + t) * 16 + j is channel b * 16 + j at tap t. For example,
                // channel 17 at tap 2 sits at (3 + 2) * 16 + 1 = 81 and holds 100 * 17 + 3 = 1703.
                EXPECT_EQ(out[(b * taps + t) * 16 + j], o < count ? w[o * taps + t] : 0.f) << o << " " << t;
            }
    EXPECT_EQ(blocked_weights::size(0, 9), 0u);
}

TEST(BlockedWeights, KeptArraysAreRegroupedOnceAndForgotten) {
    // 1728 floats fit both shapes used here: 48 channels of 3 * 3 * 4 = 36 taps, and 24 channels
    // of 72 taps.
    std::vector<float> w(2 * 9 * 4 * 24);
    for (size_t i = 0; i < w.size(); ++i) w[i] = float(i % 97) - 40.f;
    const CNN_Weights l = record(w, 3, 4, 48);
    std::vector<float> expected(blocked_weights::size(48, 36));
    blocked_weights::pack(w.data(), 48, 36, expected.data());

    std::vector<float> scratch;
    const float* fresh = blocked_weights::of(l, scratch);
    EXPECT_EQ(fresh, scratch.data());  // not kept: regrouped for the call

    blocked_weights::keep(w.data());
    std::vector<float> s1, s2;
    const float* first = blocked_weights::of(l, s1);
    const float* second = blocked_weights::of(l, s2);
    EXPECT_EQ(first, second);
    // Once kept, both calls get the same pointer and neither scratch vector is filled.
    EXPECT_TRUE(s1.empty());
    EXPECT_EQ(std::vector<float>(first, first + expected.size()), expected);

    // another shape over the same array gets its own regrouping
    const CNN_Weights other = record(w, 3, 8, 24);
    std::vector<float> s3;
    const float* apart = blocked_weights::of(other, s3);
    // The result lands in s3, so the shared copy belongs to the array together with its shape, not
    // to the array alone.
    EXPECT_EQ(apart, s3.data());

    blocked_weights::forget(w.data());
    std::vector<float> s4;
    // After forget the regrouping is built into the caller's scratch again, with the same values
    // as pack.
    const float* again = blocked_weights::of(l, s4);
    EXPECT_EQ(again, s4.data());
    EXPECT_EQ(s4, expected);
}

// Threads asking for the same kept layers at once all get the right
// values (the one kept copy, or their own while it is being built); once
// built, every call gets the kept copy.
TEST(BlockedWeights, KeptLayersAskedForFromManyThreads) {
    constexpr int kLayers = 3, kThreads = 6;
    std::vector<std::vector<float>> w(kLayers, std::vector<float>(size_t(9) * 24 * 32));
    std::vector<CNN_Weights> layers;
    std::vector<std::vector<float>> expected(kLayers, std::vector<float>(blocked_weights::size(32, 9 * 24)));
    for (int k = 0; k < kLayers; ++k) {
        // The 7 * k offset gives each layer different values, so a copy handed to the wrong layer
        // would fail.
        for (size_t i = 0; i < w[k].size(); ++i) w[k][i] = float((i + 7 * k) % 31);
        blocked_weights::pack(w[k].data(), 32, 9 * 24, expected[k].data());
        blocked_weights::keep(w[k].data());
        layers.push_back(record(w[k], 3, 24, 32));
    }
    std::vector<std::vector<float>> seen(kThreads * kLayers);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLayers; ++i) {
                // Each thread starts on a different layer, so several layers are being built at
                // the same moment.
                const int k = (i + t) % kLayers;
                std::vector<float> scratch;
                const float* p = blocked_weights::of(layers[k], scratch);
                // Values are copied out at once and compared only after join, so assertions run on
                // the main thread.
                seen[t * kLayers + k].assign(p, p + expected[k].size());
            }
        });
    for (std::thread& t : threads) t.join();
    for (int k = 0; k < kLayers; ++k) {
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t * kLayers + k], expected[k]) << k << " " << t;
        std::vector<float> s1, s2;
        const float* kept = blocked_weights::of(layers[k], s1);
        EXPECT_EQ(blocked_weights::of(layers[k], s2), kept);
        // After join every shared copy exists, so each call is expected to return it with the
        // scratch vectors left empty.
        EXPECT_TRUE(s1.empty() && s2.empty());
        // These arrays die with the test, so each is removed from the kept set.
        blocked_weights::forget(w[k].data());
    }
}

}  // namespace
