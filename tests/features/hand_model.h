// A small cascade built in memory for the search tests: every tree is a
// single leaf unless a test gives it a split, and every weight byte is 0
// unless a test sets it, so the result of a search can be worked out by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "features/feature_model.h"

struct HandTree {
    std::vector<TreeInfo> records;  // pre-order
};

// A single leaf with number `leaf`.
inline HandTree LeafTree(int leaf) { return HandTree{{TreeInfo{kLeafKind, leaf, 0, 0}}}; }

inline int32_t PackOffsets(int dx1, int dy1, int dx2, int dy2) {
    return int32_t(uint32_t(uint8_t(int8_t(dx1))) | uint32_t(uint8_t(int8_t(dy1))) << 8 |
                   uint32_t(uint8_t(int8_t(dx2))) << 16 | uint32_t(uint8_t(int8_t(dy2))) << 24);
}

// One split (stored with the threshold zero-extended) over leaves 0 and 1.
inline HandTree SplitTree(int dx1, int dy1, int dx2, int dy2, int threshold) {
    return HandTree{{TreeInfo{7, 0, PackOffsets(dx1, dy1, dx2, dy2), int32_t(uint16_t(int16_t(threshold)))},
                     TreeInfo{kLeafKind, 0, 0, 0}, TreeInfo{kLeafKind, 1, 0, 0}}};
}

class HandModel {
public:
    explicit HandModel(int stages)
        : bytes_(size_t(stages) * kStageWeightBytes, 0), trees_(size_t(stages) * kTreesPerStage) {
        for (auto& t : trees_) t = LeafTree(0);
    }

    void SetTree(int stage, int point, int k, HandTree tree) {
        trees_[size_t(stage) * kTreesPerStage + size_t(kFeaturePointCount) * k + point] = std::move(tree);
    }
    // Component c of row [point][code] of a stage, as a quantised byte.
    void SetWeight(int stage, int point, int code, int c, int8_t b) {
        bytes_[size_t(stage) * kStageWeightBytes + (size_t(c) * kFeaturePointCount + point) * kCodesPerPoint +
               code] = b;
    }

    std::vector<TreeInfo> Table() const {
        std::vector<TreeInfo> all;
        for (const auto& t : trees_) all.insert(all.end(), t.records.begin(), t.records.end());
        return all;
    }
    const std::vector<int8_t>& Bytes() const { return bytes_; }

    // Builds the model with the built-in transform and mean shape.
    void Build() {
        const std::vector<TreeInfo> table = Table();
        std::string error;
        ASSERT_TRUE(BuildStages(table.data(), table.size(), bytes_.data(), bytes_.size(), pool, model.stages,
                                &error))
            << error;
        model.transform = GetGridTransform();
        const std::vector<TPointf> m = GetMeanShape();
        std::memcpy(mean.points, m.data(), sizeof(mean.points));
    }

    WheightsAndTransform model;
    ZEVA_FeaturesI mean{};
    NodePool pool;

private:
    std::vector<int8_t> bytes_;
    std::vector<HandTree> trees_;
};
