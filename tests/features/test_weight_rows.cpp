// The quantised weight rows: the transpose of a stored stage table, and the
// vector forms of the de-quantising add against the table lookup.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "features/feature_model.h"
#include "features/weight_rows.h"
#include "imaging/cpu_features.h"

namespace {

TEST(WeightRows, HoldTheStoredBytesTransposed) {
    std::vector<int8_t> stage(kStageWeightBytes);
    std::mt19937 rng(5);
    for (int8_t& b : stage) b = int8_t(rng());
    const WeightRows rows(stage.data());
    size_t wrong = 0, wrongPadding = 0;
    for (int j = 0; j < kFeaturePointCount; ++j)
        for (int code = 0; code < kCodesPerPoint; ++code) {
            const int8_t* row = rows.row(j, code);
            for (int c = 0; c < kShapeComponents; ++c)
                wrong += row[c] != stage[(size_t(c) * kFeaturePointCount + size_t(j)) * kCodesPerPoint + size_t(code)];
            for (int c = kShapeComponents; c < kWeightRowBytes; ++c) wrongPadding += row[c] != 0;
        }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(wrongPadding, 0u);
}

TEST(WeightRows, VectorAddsGiveTheTableSums) {
    struct Form {
        const char* name;
        AddWeightRowFn add;
    } forms[] = {{"SSE2", AddWeightRowSSE2},
                 {"AVX2", AddWeightRowAVX2()},
                 {"AVX-512", AddWeightRowAVX512()},
                 {"chosen", AddWeightRowKernel()}};
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> mantissa(-1.f, 1.f);
    std::uniform_int_distribution<int> exponent(-12, 12);
    for (const Form& f : forms) {
        if (!f.add) {
            std::printf("%s: not on this processor\n", f.name);
            continue;
        }
        // Rows run through every byte value at every component; the sums
        // start from values of many magnitudes, zeros of both signs among them.
        alignas(32) float expected[kWeightRowBytes], got[kWeightRowBytes];
        for (int c = 0; c < kWeightRowBytes; ++c)
            expected[c] = got[c] = c % 37 == 0 ? -0.0f : c % 41 == 0 ? 0.0f : std::ldexp(mantissa(rng), exponent(rng));
        alignas(16) int8_t row[kWeightRowBytes];
        for (int r = 0; r < 300; ++r) {
            for (int c = 0; c < kWeightRowBytes; ++c) row[c] = int8_t(uint8_t(r + 7 * c));
            AddWeightRowReference(expected, row);
            f.add(got, row);
        }
        EXPECT_EQ(std::memcmp(expected, got, sizeof(got)), 0) << f.name;
    }
}

// The form that adds several rows in turn gives the one-row sums bit for
// bit: batches of the point's five rows, of one, and of seven.
TEST(WeightRows, SeveralRowsGiveTheTableSums) {
    const AddWeightRowsFn many = AddWeightRowsAVX512();
    if (!many) GTEST_SKIP() << "no AVX-512";
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> start(-3.f, 3.f);
    alignas(32) float expected[kWeightRowBytes], got[kWeightRowBytes];
    for (int c = 0; c < kWeightRowBytes; ++c) expected[c] = got[c] = c % 29 == 0 ? -0.0f : start(rng);
    std::vector<int8_t> bytes(size_t(18) * kWeightRowBytes);
    int r = 0;
    for (int batch : {5, 1, 7, 5}) {
        std::vector<const int8_t*> rows;
        for (int i = 0; i < batch; ++i, ++r) {
            int8_t* row = bytes.data() + size_t(r) * kWeightRowBytes;
            for (int c = 0; c < kWeightRowBytes; ++c) row[c] = int8_t(uint8_t(19 * r + 7 * c + 3));
            AddWeightRowReference(expected, row);
            rows.push_back(row);
        }
        many(got, rows.data(), batch);
        EXPECT_EQ(std::memcmp(expected, got, sizeof(got)), 0) << "batch of " << batch;
    }
}

TEST(WeightRows, PortableFormWithoutWideVectors) {
    cpu::ScopedFeatureLimit none(0);
    EXPECT_EQ(AddWeightRowKernel(), &AddWeightRowSSE2);
    EXPECT_EQ(AddWeightRowAVX2(), nullptr);
    EXPECT_EQ(AddWeightRowAVX512(), nullptr);
    EXPECT_EQ(AddWeightRowsAVX512(), nullptr);
}

}  // namespace
