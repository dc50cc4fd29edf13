// Building the cascade: tree tables into node trees, quantised weight bytes
// into float rows, and the process-wide built-in model.
#include "features/feature_model.h"

#include <atomic>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

WheightsAndTransform WA;
ZEVA_FeaturesI mean_shape{};
NodePool decisionTrees;

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it, which only costs the call
#endif

// Makes the whole pages inside [p, p + bytes) present in one system call:
// the model is built once and fills megabytes of fresh memory, where a
// page fault per page costs more than the filling (above all in a virtual
// machine).
void populate(void* p, size_t bytes) {
    constexpr uintptr_t kPage = 4096;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kPage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace

// ---------------------------------------------------------------- node pool

void NodePool::Reset(size_t capacity) {
    nodes_.clear();
    nodes_.shrink_to_fit();
    nodes_.reserve(capacity);
    populate(nodes_.data(), capacity * sizeof(DecisionTree));
    capacity_ = capacity;
}

DecisionTree* NodePool::append() {
    // Growing the vector beyond its reserved room would move every node
    // that a child pointer already refers to.
    if (nodes_.size() >= capacity_) return nullptr;
    nodes_.push_back(DecisionTree{0, 0, 0, nullptr, nullptr});
    return &nodes_.back();
}

// ---------------------------------------------------------------- weights

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

}  // namespace

WeightsC::WeightsC() {
    // 6,272,000 bytes round up to three 2 MB pages.
    const size_t bytes = (kStageWeightCount * sizeof(float) + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, bytes);
    if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(p, bytes, MADV_HUGEPAGE);
#endif
    populate(p, bytes);
    values_ = static_cast<float*>(p);
}

WeightsC::~WeightsC() { std::free(values_); }

float BToF(signed char b, float s) {
    const float v = float(b) / 127.0f;
    const float sign = v > 0 ? 1.0f : (v < 0 ? -1.0f : 0.0f);
    return s * sign * (v * v);
}

const float* DequantisationTable() {
    static const struct Table {
        float values[256];
        Table() {
            for (int i = 0; i < 256; ++i) {
                const float v = float(int8_t(uint8_t(i))) / 127.0f;
                const float sign = v > 0 ? 1.0f : (v < 0 ? -1.0f : 0.0f);
                values[i] = (sign * v * v) * kWeightScale;
            }
        }
    } table;
    return table.values;
}

namespace {

// weights[j][code][c] = dequantised(bytes[(c * 70 + j) * 160 + code]): a
// transpose per point. For one point and component the 160 source bytes are
// contiguous and land in the point's 160 rows (90 KB), so both sides stay
// within a few pages and in cache.
void dequantise_stage(const int8_t* bytes, WeightsC& out) {
    const float* lut = DequantisationTable();
    for (int j = 0; j < kFeaturePointCount; ++j) {
        float* rows = out.data() + size_t(j) * kCodesPerPoint * kShapeComponents;
        for (int c = 0; c < kShapeComponents; ++c) {
            const int8_t* src = bytes + (size_t(c) * kFeaturePointCount + size_t(j)) * kCodesPerPoint;
            for (int code = 0; code < kCodesPerPoint; ++code)
                rows[size_t(code) * kShapeComponents + size_t(c)] = lut[uint8_t(src[code])];
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- trees

namespace {

const TreeInfo* load_subtree(DecisionTree* node, const TreeInfo* record, const TreeInfo* end, NodePool& pool,
                             int depth) {
    for (;;) {
        if (record == nullptr || record >= end) return nullptr;
        node->leaf = record->leaf;
        node->threshold = int16_t(uint16_t(uint32_t(record->threshold) & 0xFFFFu));
        node->offsets = record->offsets;
        node->left = node->right = nullptr;
        if (record->kind == kLeafKind) {
            // The leaf number becomes part of a weight-row index.
            if (record->leaf < 0 || record->leaf >= kLeavesPerTree) return nullptr;
            return record + 1;
        }
        if (depth >= kMaxTreeDepth) return nullptr;
        // Both children are appended before any node of the left subtree.
        DecisionTree* left = pool.append();
        DecisionTree* right = pool.append();
        if (left == nullptr || right == nullptr) return nullptr;
        node->left = left;
        node->right = right;
        record = load_subtree(left, record + 1, end, pool, depth + 1);
        node = right;
        ++depth;
    }
}

}  // namespace

const TreeInfo* LoadTreeFromInfo(DecisionTree& node, const TreeInfo* record, const TreeInfo* end,
                                 NodePool& pool) {
    return load_subtree(&node, record, end, pool, 0);
}

namespace {

bool flatten(const DecisionTree& node, FlatNode* slots, int index) {
    if (index >= kFlatTreeSlots) return false;
    FlatNode& f = slots[index];
    f.offsets = node.offsets;
    f.threshold = node.threshold;
    if (node.IsLeaf()) {
        f.leaf = int16_t(node.leaf);
        return true;
    }
    f.leaf = -1;
    return node.right != nullptr && flatten(*node.left, slots, 2 * index + 1) &&
           flatten(*node.right, slots, 2 * index + 2);
}

}  // namespace

bool FlattenTree(const DecisionTree& root, FlatNode* slots) {
    for (int i = 0; i < kFlatTreeSlots; ++i) slots[i] = FlatNode{0, 0, 0};
    return flatten(root, slots, 0);
}

bool DecodeTreeTable(const unsigned char* bytes, size_t size, std::vector<TreeInfo>& records) {
    records.clear();
    if (size % sizeof(TreeInfo) != 0) return false;
    records.resize(size / sizeof(TreeInfo));
    auto word = [](const unsigned char* p) {
        return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    };
    for (size_t i = 0; i < records.size(); ++i) {
        const unsigned char* p = bytes + i * sizeof(TreeInfo);
        records[i] = TreeInfo{word(p), word(p + 4), word(p + 8), word(p + 12)};
    }
    return true;
}

bool BuildStages(const TreeInfo* table, size_t recordCount, const int8_t* weights, size_t weightBytes,
                 NodePool& pool, std::vector<StageWeights>& stages, std::string* error) {
    auto fail = [&](const char* why) {
        stages.clear();
        pool.Reset(0);
        if (error) *error = why;
        return false;
    };
    stages.clear();
    pool.Reset();
    if (weightBytes % kStageWeightBytes != 0) return fail("the weight tables are not whole stages");
    const size_t stageCount = weightBytes / kStageWeightBytes;
    if (stageCount > size_t(kCascadeStages)) return fail("more weight tables than stages");
    if (stageCount > 0 && (table == nullptr || weights == nullptr)) return fail("a table is missing");

    stages.resize(stageCount);
    const TreeInfo* cursor = table;
    const TreeInfo* end = table + recordCount;
    for (size_t s = 0; s < stageCount; ++s) {
        auto w = std::make_shared<WeightsC>();
        dequantise_stage(weights + s * kStageWeightBytes, *w);
        stages[s].weights = std::move(w);
        stages[s].trees.assign(kTreesPerStage, DecisionTree{0, 0, 0, nullptr, nullptr});
        for (int r = 0; r < kTreesPerStage; ++r) {
            cursor = LoadTreeFromInfo(stages[s].trees[r], cursor, end, pool);
            if (cursor == nullptr)
                return fail("a tree runs past the table's end, is malformed, or the node pool is full");
        }
        stages[s].flat.resize(size_t(kTreesPerStage) * kFlatTreeSlots);
        for (int r = 0; r < kTreesPerStage; ++r)
            if (!FlattenTree(stages[s].trees[r], &stages[s].flat[size_t(r) * kFlatTreeSlots]))
                return fail("a tree is deeper than the search form holds");
    }
    if (cursor != end) return fail("the tree table holds more trees than the stages use");
    return true;
}

// ---------------------------------------------------------------- built-in model

std::vector<StageWeights> GetStageWeights() {
    const BuiltinFeatureTables t = GetBuiltinFeatureTables();
    std::vector<TreeInfo> records;
    std::vector<StageWeights> stages;
    if (DecodeTreeTable(t.trees, t.treeBytes, records))
        BuildStages(records.data(), records.size(), reinterpret_cast<const int8_t*>(t.weights), t.weightBytes,
                    decisionTrees, stages, nullptr);
    return stages;
}

bool BuildBuiltinFeatureModel(std::string* error) { return BuildFeatureModel(GetBuiltinFeatureTables(), error); }

namespace {

std::atomic<bool> g_feature_model_built{false};

bool build_feature_model(const BuiltinFeatureTables& t, std::string* error) {
    WA.stages.clear();
    WA.transform = GridTransform{0, 0, 0, 0, 0};
    mean_shape = ZEVA_FeaturesI{};

    std::vector<TreeInfo> records;
    if (!DecodeTreeTable(t.trees, t.treeBytes, records)) {
        if (error) *error = "the tree table is not whole records";
        return false;
    }
    std::vector<StageWeights> stages;
    if (!BuildStages(records.data(), records.size(), reinterpret_cast<const int8_t*>(t.weights), t.weightBytes,
                     decisionTrees, stages, error))
        return false;
    // A library built without the tables keeps the unbuilt model.
    if (stages.empty()) return true;
    if (stages.size() != size_t(kCascadeStages)) {
        decisionTrees.Reset(0);
        if (error) *error = "the weight tables do not hold six stages";
        return false;
    }
    WA.stages = std::move(stages);
    WA.transform = GetGridTransform();
    const std::vector<TPointf> mean = GetMeanShape();
    std::memcpy(mean_shape.points, mean.data(), sizeof(mean_shape.points));
    return true;
}

}  // namespace

bool BuildFeatureModel(const BuiltinFeatureTables& t, std::string* error) {
    const bool built = build_feature_model(t, error);
    g_feature_model_built.store(true, std::memory_order_release);
    return built;
}

bool FeatureModelBuilt() { return g_feature_model_built.load(std::memory_order_acquire); }

void PrepairWeights() { (void)BuildBuiltinFeatureModel(nullptr); }
