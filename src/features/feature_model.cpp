// Building the cascade: tree tables into node trees, quantised weight bytes
// into float rows, and the process-wide built-in model.
#include "features/feature_model.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "frame/unit_hooks.h"
#include "pool/never_destroyed.h"
#include "pool/page_memory.h"

namespace {
zeva::NeverDestroyed<WheightsAndTransform> g_model;
zeva::NeverDestroyed<NodePool> g_trees;
}  // namespace

WheightsAndTransform& WA = g_model.value;
ZEVA_FeaturesI mean_shape{};
NodePool& decisionTrees = g_trees.value;

// ---------------------------------------------------------------- node pool

NodePool::~NodePool() { page_memory::release_huge(nodes_, capacity_ * sizeof(DecisionTree)); }

void NodePool::Reset(size_t capacity) {
    page_memory::release_huge(nodes_, capacity_ * sizeof(DecisionTree));
    nodes_ = nullptr;
    size_ = capacity_ = 0;
    if (capacity == 0) return;
    nodes_ = static_cast<DecisionTree*>(page_memory::allocate_huge_present(capacity * sizeof(DecisionTree)));
    capacity_ = capacity;
}

// ---------------------------------------------------------------- weights

WeightsC::WeightsC()
    : values_(static_cast<float*>(page_memory::allocate_huge_present(kStageWeightCount * sizeof(float)))) {}

WeightsC::~WeightsC() { page_memory::release_huge(values_, kStageWeightCount * sizeof(float)); }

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

// weights[j][code][c] = dequantised(bytes[(c * 70 + j) * 160 + code]): a
// transpose per point. For one point and component the 160 source bytes are
// contiguous and land in the point's 160 rows (90 KB), so both sides stay
// within a few pages and in cache.
std::shared_ptr<WeightsC> DequantiseStage(const int8_t* bytes) {
    auto stage = std::make_shared<WeightsC>();
    WeightsC& out = *stage;
    const float* lut = DequantisationTable();
    for (int j = 0; j < kFeaturePointCount; ++j) {
        float* rows = out.data() + size_t(j) * kCodesPerPoint * kShapeComponents;
        for (int c = 0; c < kShapeComponents; ++c) {
            const int8_t* src = bytes + (size_t(c) * kFeaturePointCount + size_t(j)) * kCodesPerPoint;
            for (int code = 0; code < kCodesPerPoint; ++code)
                rows[size_t(code) * kShapeComponents + size_t(c)] = lut[uint8_t(src[code])];
        }
    }
    return stage;
}

// ---------------------------------------------------------------- trees

namespace {

// Tree records in memory, or in their stored form (16 little-endian bytes
// each), which the built-in model reads in place instead of decoding a
// copy first.
struct RecordArray {
    const TreeInfo* records;
    TreeInfo operator[](size_t i) const { return records[i]; }
};
struct StoredRecords {
    const unsigned char* bytes;
    static int32_t word(const unsigned char* p) {
        return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    }
    TreeInfo operator[](size_t i) const {
        const unsigned char* p = bytes + i * sizeof(TreeInfo);
        return TreeInfo{word(p), word(p + 4), word(p + 8), word(p + 12)};
    }
};

// Loads the subtree at records[i] into node; i moves past it. False when
// the subtree runs past `end`, is too deep, holds a bad leaf number or the
// pool is full.
template <class Records>
bool load_subtree(DecisionTree* node, const Records& records, size_t& i, size_t end, NodePool& pool, int depth) {
    for (;;) {
        if (i >= end) return false;
        const TreeInfo record = records[i];
        node->leaf = record.leaf;
        node->threshold = int16_t(uint16_t(uint32_t(record.threshold) & 0xFFFFu));
        node->offsets = record.offsets;
        node->left = node->right = nullptr;
        ++i;
        if (record.kind == kLeafKind) {
            // The leaf number becomes part of a weight-row index.
            return record.leaf >= 0 && record.leaf < kLeavesPerTree;
        }
        if (depth >= kMaxTreeDepth) return false;
        // Both children are appended before any node of the left subtree.
        DecisionTree* left = pool.append();
        DecisionTree* right = pool.append();
        if (left == nullptr || right == nullptr) return false;
        node->left = left;
        node->right = right;
        if (!load_subtree(left, records, i, end, pool, depth + 1)) return false;
        node = right;
        ++depth;
    }
}

}  // namespace

const TreeInfo* LoadTreeFromInfo(DecisionTree& node, const TreeInfo* record, const TreeInfo* end,
                                 NodePool& pool) {
    if (record == nullptr || record >= end) return nullptr;
    size_t i = 0;
    return load_subtree(&node, RecordArray{record}, i, size_t(end - record), pool, 0) ? record + i : nullptr;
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
    const StoredRecords stored{bytes};
    for (size_t i = 0; i < records.size(); ++i) records[i] = stored[i];
    return true;
}

namespace {

// `table` is null-free when `present`.
template <class Records>
bool build_stages(const Records& table, bool present, size_t recordCount, const int8_t* weights,
                  size_t weightBytes, NodePool& pool, std::vector<StageWeights>& stages, std::string* error) {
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
    if (stageCount > 0 && (!present || weights == nullptr)) return fail("a table is missing");

    stages.resize(stageCount);
    // Serial on purpose: the build runs under the lock of the first use, and
    // a thread that helps with a parallel loop may take up a search that
    // waits for that lock.
    size_t cursor = 0;
    for (size_t s = 0; s < stageCount; ++s) {
        stages[s].rows = std::make_shared<WeightRows>(weights + s * kStageWeightBytes);
        stages[s].trees.assign(kTreesPerStage, DecisionTree{0, 0, 0, nullptr, nullptr});
        for (int r = 0; r < kTreesPerStage; ++r)
            if (!load_subtree(&stages[s].trees[r], table, cursor, recordCount, pool, 0))
                return fail("a tree runs past the table's end, is malformed, or the node pool is full");
        stages[s].flat.resize(size_t(kTreesPerStage) * kFlatTreeSlots);
        for (int r = 0; r < kTreesPerStage; ++r)
            if (!FlattenTree(stages[s].trees[r], &stages[s].flat[size_t(r) * kFlatTreeSlots]))
                return fail("a tree is deeper than the search form holds");
        stages[s].top.assign(size_t(kTopSlots) * kTopRun, FlatNode{0, 0, 0});
        for (int slot = 0; slot < kTopSlots; ++slot)
            for (int r = 0; r < kTreesPerStage; ++r)
                stages[s].top[size_t(slot) * kTopRun + r] = stages[s].flat[size_t(r) * kFlatTreeSlots + slot];
    }
    if (cursor != recordCount) return fail("the tree table holds more trees than the stages use");
    return true;
}

}  // namespace

bool BuildStages(const TreeInfo* table, size_t recordCount, const int8_t* weights, size_t weightBytes,
                 NodePool& pool, std::vector<StageWeights>& stages, std::string* error) {
    return build_stages(RecordArray{table}, table != nullptr, recordCount, weights, weightBytes, pool, stages, error);
}

bool BuildStoredStages(const unsigned char* treeBytes, size_t treeByteCount, const int8_t* weights,
                       size_t weightBytes, NodePool& pool, std::vector<StageWeights>& stages, std::string* error) {
    if (treeByteCount % sizeof(TreeInfo) != 0) {
        stages.clear();
        pool.Reset(0);
        if (error) *error = "the tree table is not whole records";
        return false;
    }
    return build_stages(StoredRecords{treeBytes}, treeBytes != nullptr, treeByteCount / sizeof(TreeInfo), weights,
                        weightBytes, pool, stages, error);
}

// ---------------------------------------------------------------- built-in model

std::vector<StageWeights> GetStageWeights() {
    const BuiltinFeatureTables t = GetBuiltinFeatureTables();
    std::vector<StageWeights> stages;
    BuildStoredStages(t.trees, t.treeBytes, reinterpret_cast<const int8_t*>(t.weights), t.weightBytes, decisionTrees,
                      stages, nullptr);
    return stages;
}

bool BuildBuiltinFeatureModel(std::string* error) { return BuildFeatureModel(GetBuiltinFeatureTables(), error); }

namespace {

std::atomic<bool> g_feature_model_built{false};
std::mutex g_build_mutex;  // one build at a time (the start-up's, a first use's, a test's)

bool build_feature_model(const BuiltinFeatureTables& t, std::string* error) {
    WA.stages.clear();
    WA.transform = GridTransform{0, 0, 0, 0, 0};
    mean_shape = ZEVA_FeaturesI{};

    // The tables are read once, from end to end: their pages are mapped in
    // one call rather than faulted in one by one.
    page_memory::map_for_reading(t.trees, t.treeBytes);
    page_memory::map_for_reading(t.weights, t.weightBytes);
    std::vector<StageWeights> stages;
    if (!BuildStoredStages(t.trees, t.treeBytes, reinterpret_cast<const int8_t*>(t.weights), t.weightBytes,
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

// Under g_build_mutex: builds the model and marks that a build has run.
bool build_and_mark(const BuiltinFeatureTables& t, std::string* error) {
    const bool built = build_feature_model(t, error);
    g_feature_model_built.store(true, std::memory_order_release);
    return built;
}

}  // namespace

bool BuildFeatureModel(const BuiltinFeatureTables& t, std::string* error) {
    std::lock_guard<std::mutex> lock(g_build_mutex);
    return build_and_mark(t, error);
}

bool BuildBuiltinFeatureModelOnce(std::string* error) {
    std::lock_guard<std::mutex> lock(g_build_mutex);
    return FeatureModelBuilt() || build_and_mark(GetBuiltinFeatureTables(), error);
}

bool FeatureModelBuilt() { return g_feature_model_built.load(std::memory_order_acquire); }

// With no call running; the next EnsureFeatureModel builds it again.
void ReleaseFeatureModel() {
    std::lock_guard<std::mutex> lock(g_build_mutex);
    std::vector<StageWeights>().swap(WA.stages);
    WA.transform = GridTransform{0, 0, 0, 0, 0};
    mean_shape = ZEVA_FeaturesI{};
    decisionTrees.Reset(0);
    g_feature_model_built.store(false, std::memory_order_release);
}

void PrepairWeights() { (void)BuildBuiltinFeatureModel(nullptr); }
