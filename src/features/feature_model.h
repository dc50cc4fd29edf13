// The facial-feature model: the 70-point mean shape, the grid transform
// that places it in a face frame, the regression trees and the quantised
// regression weights of the cascade's stages.
//
// The built-in model (WA, mean_shape and the node pool decisionTrees) is
// built once per process by ZEVA_Initialize and is read-only afterwards, so
// any number of threads may read it without a lock. Until it is built it
// has no stages and an all-zero transform and mean shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "features/feature_points.h"
#include "features/weight_rows.h"
#include "pool/page_memory.h"

// Maps mean-shape coordinates into a frame centred on the face, 100 units
// wide: x' = scale*(cosine*x + sine*y) + shiftX,
//        y' = scale*(cosine*y - sine*x) + shiftY.
struct GridTransform {
    float scale;
    float shiftX;
    float shiftY;
    float cosine;
    float sine;
};

// ---- cascade shape
constexpr int kCascadeStages = 6;
constexpr int kTreesPerPoint = 5;
constexpr int kTreesPerStage = kFeaturePointCount * kTreesPerPoint;  // 350
constexpr int kLeavesPerTree = 32;
constexpr int kCodesPerPoint = kTreesPerPoint * kLeavesPerTree;  // 160
constexpr int kShapeComponents = 2 * kFeaturePointCount;         // 140
// Floats of one stage's WeightsC, and signed bytes of one quantised table.
constexpr size_t kStageWeightCount = size_t(kFeaturePointCount) * kCodesPerPoint * kShapeComponents;
constexpr size_t kStageWeightBytes = kStageWeightCount;  // one signed byte each
// Scale of the quantised weights: byte 127 is 4.6.
constexpr float kWeightScale = 4.6f;
// Room reserved in a node pool; a table that needs more is refused.
constexpr size_t kNodePoolCapacity = 140000;
// Trees deeper than this (a root and five levels below it) are refused.
constexpr int kMaxTreeDepth = 5;
// Slots of a tree in its heap-ordered search form.
constexpr int kFlatTreeSlots = (1 << (kMaxTreeDepth + 1)) - 1;  // 63

// One node of a regression tree. A leaf has no children. Child pointers do
// not own: every non-root node lives in a node pool.
struct DecisionTree {
    int32_t offsets;    // bytes dx1, dy1, dx2, dy2 from the least significant
    int16_t threshold;  // go left when I1 - I2 >= threshold
    int32_t leaf;       // leaf number 0..31 in a leaf
    DecisionTree* left;
    DecisionTree* right;

    bool IsLeaf() const { return left == nullptr; }
};

// One record of a tree table (16 bytes, little-endian in the stored form).
struct TreeInfo {
    int32_t kind;       // -1 for a leaf, anything else for a split
    int32_t leaf;       // leaf number of a leaf record
    int32_t offsets;    // packed offsets of a split record
    int32_t threshold;  // low 16 bits: the signed threshold
};
static_assert(sizeof(TreeInfo) == 16, "TreeInfo is 16 bytes");
constexpr int32_t kLeafKind = -1;

// The pool that holds the non-root nodes of a model. Its room is reserved
// once, so nodes never move and child pointers stay valid; append() refuses
// to grow beyond that room. The room sits in huge pages where the system
// offers them: the built-in model fills 4 MB of it when it is built.
class NodePool {
public:
    NodePool() = default;
    ~NodePool();
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;

    // Empties the pool and reserves room for `capacity` nodes.
    void Reset(size_t capacity = kNodePoolCapacity);
    // A zeroed node appended to the pool, or null when the room is used up.
    DecisionTree* append() {
        if (size_ >= capacity_) return nullptr;
        DecisionTree* node = nodes_ + size_++;
        *node = DecisionTree{0, 0, 0, nullptr, nullptr};
        return node;
    }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }

private:
    DecisionTree* nodes_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// The de-quantised weights of one stage as floats, [point j][code][component
// c]: the 140 floats that one tree outcome adds lie next to each other. The
// search reads the quantised WeightRows; a stage given these float rows as
// well reads them instead, with the same sums (DequantiseStage makes them,
// for comparisons). They sit in huge pages where the system offers them.
class WeightsC {
public:
    WeightsC();
    ~WeightsC();
    WeightsC(const WeightsC&) = delete;
    WeightsC& operator=(const WeightsC&) = delete;

    float* data() { return values_; }
    const float* data() const { return values_; }
    const float* row(int point, int code) const {
        return values_ + (size_t(point) * kCodesPerPoint + size_t(code)) * kShapeComponents;
    }

private:
    float* values_;
};

// A tree node in the compact form the search walks: slot i's children are
// slots 2i+1 (left) and 2i+2 (right). 8 bytes, so a whole tree of depth 5
// takes 504 bytes instead of 63 scattered 32-byte nodes.
struct FlatNode {
    int32_t offsets;
    int16_t threshold;
    int16_t leaf;  // leaf number, or -1 in a split
};
static_assert(sizeof(FlatNode) == 8, "FlatNode is 8 bytes");

struct StageWeights {
    std::vector<DecisionTree> trees;  // 350 roots; tree k of point j at 70*k + j
    std::shared_ptr<const WeightRows> rows;  // the weights the search reads
    std::shared_ptr<const WeightsC> weights;  // float rows instead of `rows`, when set
    // The same trees in search form, kFlatTreeSlots slots each, in the order
    // of `trees` (filled by BuildStages; empty when the trees were made
    // another way, and the search then walks `trees`).
    page_memory::Vector<FlatNode> flat;
    // Slots 0, 1 and 2 of every tree of `flat`, slot by slot, each slot's
    // run padded with zero nodes to kTopRun: the wide walks read their
    // first two levels as whole vectors from here (empty: they gather them
    // from `flat`).
    page_memory::Vector<FlatNode> top;
};

// Trees a slot of StageWeights::top holds: kTreesPerStage rounded up to
// whole vectors of 16.
constexpr int kTopRun = (kTreesPerStage + 15) / 16 * 16;
constexpr int kTopSlots = 3;

// The float rows of one stage's stored table (signed bytes [c][j][code]),
// each value as DequantisationTable() gives it.
std::shared_ptr<WeightsC> DequantiseStage(const int8_t* stageBytes);

// Writes a tree of depth kMaxTreeDepth at most into its heap-ordered slots.
// False for a deeper tree.
bool FlattenTree(const DecisionTree& root, FlatNode* slots);

// The model: its stages and its grid transform.
struct WheightsAndTransform {
    std::vector<StageWeights> stages;
    GridTransform transform{0, 0, 0, 0, 0};
};

// ---- the process-wide built-in model
extern WheightsAndTransform& WA;
extern ZEVA_FeaturesI mean_shape;
extern NodePool& decisionTrees;

// The mean shape and the grid transform, from constants.
std::vector<TPointf> GetMeanShape();
std::vector<TPointf> GetVectorGrid();
GridTransform GetGridTransform();

// s * sign(b/127) * (b/127)^2.
float BToF(signed char b, float s);
// The de-quantised value of every byte value, indexed by (uint8_t)b, computed
// as the stage builder does: (sign(v) * v * v) * 4.6 with v = b / 127.
const float* DequantisationTable();

// Fills `node` from the subtree starting at `record` and appends its child
// nodes to `pool`. Returns the record after the subtree, or null when the
// subtree runs past `end`, is deeper than kMaxTreeDepth, holds a leaf number
// outside 0..31, or needs more nodes than the pool has room for.
const TreeInfo* LoadTreeFromInfo(DecisionTree& node, const TreeInfo* record, const TreeInfo* end,
                                 NodePool& pool);

// Builds stages from a tree table and quantised weight tables (signed bytes
// [c][j][code], one table of kStageWeightBytes per stage, stage 0 first).
// The stage count is weightBytes / kStageWeightBytes; each stage takes 350
// trees from the table, which must end exactly after the last one. Resets
// `pool`. On failure returns false with a reason in *error, and `stages` is
// left empty.
bool BuildStages(const TreeInfo* table, size_t recordCount, const int8_t* weights, size_t weightBytes,
                 NodePool& pool, std::vector<StageWeights>& stages, std::string* error);

// The same from the tree table in its stored form (16 little-endian bytes a
// record), read in place; refused when the byte count is not whole records.
bool BuildStoredStages(const unsigned char* treeBytes, size_t treeByteCount, const int8_t* weights,
                       size_t weightBytes, NodePool& pool, std::vector<StageWeights>& stages, std::string* error);

// The stages of the built-in tables (empty when the library carries none or
// they are inconsistent). It resets the node pool decisionTrees, which WA's
// trees point into: use it only to build WA, never while WA is in use.
std::vector<StageWeights> GetStageWeights();

// Decodes stored tree records (16 bytes each, little-endian). False when the
// byte count is not a multiple of 16.
bool DecodeTreeTable(const unsigned char* bytes, size_t size, std::vector<TreeInfo>& records);

// Builds the built-in model into WA, mean_shape and decisionTrees from the
// tables embedded in the library. A library built without the tables keeps
// an empty model. False, with the model left empty and a reason in *error,
// when the tables are inconsistent.
bool BuildBuiltinFeatureModel(std::string* error);
struct BuiltinFeatureTables;
// The same build from given tables.
bool BuildFeatureModel(const BuiltinFeatureTables& tables, std::string* error);

// True once a build has run (built-in or given tables, successful or not).
bool FeatureModelBuilt();
// Builds the built-in model unless a build has run (builds are serialised);
// false, with the reason in *error, when this call built it from
// inconsistent tables.
bool BuildBuiltinFeatureModelOnce(std::string* error);

// Builds the built-in model at its first use, once per process (any build
// before counts as that one), unless the start-up's background work has
// built it already: ZEVA_Initialize itself does not pay for the cascade.
// Thread-safe.
void EnsureFeatureModel();

// The same build without the reason (no caller inside the library). Like
// every rebuild, it must not run while searches do.
void PrepairWeights();

// The tables embedded in the library: the tree table (16-byte records) and
// the quantised weights. Both sizes are 0 when the library carries no model.
struct BuiltinFeatureTables {
    const unsigned char* trees;
    size_t treeBytes;
    const unsigned char* weights;
    size_t weightBytes;
};
BuiltinFeatureTables GetBuiltinFeatureTables();
