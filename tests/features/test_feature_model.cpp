// Building the cascade: de-quantisation, tree loading with its limits, whole
// stages from tables, and the built-in model that initialisation builds.
#include <gtest/gtest.h>

#include <cmath>

#include "features/feature_model.h"
#include "hand_model.h"
#include "library_test.h"

namespace {

// A signed byte b maps to 4.6 times the sign of b times (b/127) squared. So 127 gives 4.6, 64
// gives about 1.168, and -128 gives about -4.673, slightly beyond -4.6. The table is indexed by
// the byte's unsigned bit pattern (-128 sits at 128) and must equal BToF exactly for all 256
// bytes.
TEST(FeatureModel, Dequantisation) {
    struct C {
        int b;
        float value;
    } cases[] = {{0, 0.0f}, {127, 4.6f}, {-127, -4.6f}, {64, 4.6f * (64.0f / 127) * (64.0f / 127)},
                 {-128, -4.6f * (128.0f / 127) * (128.0f / 127)}};
    const float* lut = DequantisationTable();
    for (const C& c : cases) {
        EXPECT_FLOAT_EQ(BToF(static_cast<signed char>(c.b), 4.6f), c.value) << c.b;
        EXPECT_FLOAT_EQ(lut[uint8_t(int8_t(c.b))], c.value) << c.b;
    }
    EXPECT_NEAR(lut[uint8_t(int8_t(-128))], -4.673f, 1e-3);
    for (int b = -128; b < 128; ++b) EXPECT_EQ(lut[uint8_t(int8_t(b))], BToF(static_cast<signed char>(b), 4.6f)) << b;
}

TEST(FeatureModel, MeanShapeAndTransform) {
    const std::vector<TPointf> mean = GetMeanShape();
    ASSERT_EQ(mean.size(), 70u);
    EXPECT_FLOAT_EQ(mean[0].x, 151.68256f);
    EXPECT_FLOAT_EQ(mean[69].y, 199.73082f);
    const GridTransform t = GetGridTransform();
    // The map rotates a point by the transform's cosine and sine, scales it and then shifts it;
    // the expected values are those the API test gets from FacePositionToGrid for a face at the
    // origin 100 wide.
    auto map = [&](TPointf p) {
        return TPointf{t.scale * (t.cosine * p.x + t.sine * p.y) + t.shiftX,
                       t.scale * (t.cosine * p.y - t.sine * p.x) + t.shiftY};
    };
    EXPECT_NEAR(map(mean[0]).x, -19.5f, 0.1f);
    EXPECT_NEAR(map(mean[0]).y, -7.1f, 0.1f);
    EXPECT_NEAR(map(mean[1]).x, 18.1f, 0.1f);
    EXPECT_NEAR(map(mean[11]).y, 64.1f, 0.1f);
    EXPECT_NEAR(map(mean[66]).x, -42.3f, 0.1f);
}

// A depth-2 tree: split(split(leaf 0, leaf 1), leaf 2), the first record as
// the table's own first record reads.
std::vector<TreeInfo> small_tree() {
    // The root record's kind is not the leaf kind, so it reads as a split. Its stored threshold
    // 65511 reads back as -25, its low 16 bits taken as signed. The leaf field of 5 is copied but
    // has no use in a split.
    return {TreeInfo{389274, 5, PackOffsets(-22, 17, 34, -25), 65511}, TreeInfo{3, 0, PackOffsets(1, 2, 3, 4), 10},
            TreeInfo{kLeafKind, 0, 0, 0}, TreeInfo{kLeafKind, 1, 0, 0}, TreeInfo{kLeafKind, 2, 0, 0}};
}

TEST(FeatureModel, LoadTreeFromInfoBuildsThePreOrderTree) {
    std::vector<TreeInfo> table = small_tree();
    NodePool pool;
    pool.Reset();
    DecisionTree root{};
    // The root is written into the caller's node and only the children go into the pool: two for
    // the root and two for the left split, four in all. The return value points just past the last
    // record consumed.
    const TreeInfo* next = LoadTreeFromInfo(root, table.data(), table.data() + table.size(), pool);
    EXPECT_EQ(next, table.data() + table.size());
    EXPECT_EQ(pool.size(), 4u);
    EXPECT_EQ(root.threshold, -25);
    EXPECT_EQ(root.leaf, 5);  // copied, never used
    // The offsets keep dx1 in the low byte and dy2 in the high byte, each a signed byte.
    EXPECT_EQ(int8_t(root.offsets), -22);
    EXPECT_EQ(int8_t(uint32_t(root.offsets) >> 24), -25);
    // the two children of a node are neighbours, appended before the left subtree
    ASSERT_NE(root.left, nullptr);
    EXPECT_EQ(root.right, root.left + 1);
    EXPECT_EQ(root.left->threshold, 10);
    EXPECT_EQ(root.left->left->leaf, 0);
    EXPECT_EQ(root.left->right->leaf, 1);
    EXPECT_TRUE(root.right->IsLeaf());
    EXPECT_EQ(root.right->leaf, 2);
}

TEST(FeatureModel, LeafRecordEndsTheDescentWhateverItsFields) {
    // A leaf-kind record stops the descent however its other fields are filled: only that one
    // record is consumed, the second is returned, and the pool is untouched.
    std::vector<TreeInfo> table = {TreeInfo{kLeafKind, 31, PackOffsets(9, 9, 9, 9), 1234}, TreeInfo{0, 0, 0, 0}};
    NodePool pool;
    pool.Reset();
    DecisionTree root{};
    EXPECT_EQ(LoadTreeFromInfo(root, table.data(), table.data() + 2, pool), table.data() + 1);
    EXPECT_TRUE(root.IsLeaf());
    EXPECT_EQ(root.leaf, 31);
    EXPECT_EQ(pool.size(), 0u);
}

TEST(FeatureModel, LoadTreeFromInfoRefusesBadTables) {
    struct C {
        const char* what;
        std::vector<TreeInfo> table;
        size_t poolRoom;
    } cases[] = {
        {"runs past the end", {TreeInfo{0, 0, 0, 0}, TreeInfo{kLeafKind, 0, 0, 0}}, kNodePoolCapacity},
        {"leaf number 32", {TreeInfo{kLeafKind, 32, 0, 0}}, kNodePoolCapacity},
        {"negative leaf number", {TreeInfo{kLeafKind, -1, 0, 0}}, kNodePoolCapacity},
        {"pool too small", small_tree(), 3},
        {"empty table", {}, kNodePoolCapacity},
    };
    // Each bad table returns null and never fills the pool past its room. The small tree needs
    // four pool nodes, so a room of 3 is too small, and leaf numbers must lie in 0..31.
    for (const C& c : cases) {
        NodePool pool;
        pool.Reset(c.poolRoom);
        DecisionTree root{};
        EXPECT_EQ(LoadTreeFromInfo(root, c.table.data(), c.table.data() + c.table.size(), pool), nullptr) << c.what;
        EXPECT_LE(pool.size(), c.poolRoom) << c.what;
    }
    // a left spine deeper than any trained tree
    std::vector<TreeInfo> deep(kMaxTreeDepth + 1, TreeInfo{0, 0, 0, 0});
    deep.insert(deep.end(), kMaxTreeDepth + 2, TreeInfo{kLeafKind, 0, 0, 0});
    NodePool pool;
    pool.Reset();
    DecisionTree root{};
    EXPECT_EQ(LoadTreeFromInfo(root, deep.data(), deep.data() + deep.size(), pool), nullptr);
}

TEST(FeatureModel, BuildStagesNeedsWholeConsistentTables) {
    HandModel hand(1);
    // A stage holds 350 trees, with point p's k-th tree at 70 * k + p. The tree for point 3 at k =
    // 2 sits at slot 143 and is the only split, so the pool holds just its two children.
    hand.SetTree(0, 3, 2, SplitTree(1, 2, 3, 4, 0));
    // This sets component 0 of row [point 0][code 0]; every other weight byte stays 0.
    hand.SetWeight(0, 0, 0, 0, 127);
    std::vector<TreeInfo> table = hand.Table();
    const std::vector<int8_t>& bytes = hand.Bytes();
    std::string error;
    NodePool pool;
    std::vector<StageWeights> stages;

    ASSERT_TRUE(BuildStages(table.data(), table.size(), bytes.data(), bytes.size(), pool, stages, &error)) << error;
    ASSERT_EQ(stages.size(), 1u);
    EXPECT_EQ(stages[0].trees.size(), 350u);
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_FALSE(stages[0].trees[70 * 2 + 3].IsLeaf());
    EXPECT_EQ(stages[0].rows->row(0, 0)[0], 127);
    EXPECT_EQ(stages[0].rows->row(0, 0)[1], 0);
    EXPECT_FALSE(stages[0].weights);

    struct C {
        const char* what;
        size_t records;
        size_t weightBytes;
    } bad[] = {
        {"a record short", table.size() - 1, bytes.size()},
        {"weights not whole stages", table.size(), bytes.size() - 1},
        {"two stages of weights, one of trees", table.size(), 0},  // filled below
    };
    std::vector<int8_t> twice(bytes);
    twice.insert(twice.end(), bytes.begin(), bytes.end());
    // A weight count of 0 marks the case that uses the doubled weights. Each failure empties the
    // stages left from the good build and sets an error.
    for (const C& c : bad) {
        const int8_t* w = c.weightBytes ? bytes.data() : twice.data();
        const size_t n = c.weightBytes ? c.weightBytes : twice.size();
        EXPECT_FALSE(BuildStages(table.data(), c.records, w, n, pool, stages, &error)) << c.what;
        EXPECT_TRUE(stages.empty()) << c.what;
        EXPECT_FALSE(error.empty());
    }
    // a record more than the stages use
    table.push_back(TreeInfo{kLeafKind, 0, 0, 0});
    EXPECT_FALSE(BuildStages(table.data(), table.size(), bytes.data(), bytes.size(), pool, stages, &error));
    // no tables at all: no stages, and that is not an error
    EXPECT_TRUE(BuildStages(nullptr, 0, nullptr, 0, pool, stages, &error));
    EXPECT_TRUE(stages.empty());
}

TEST(FeatureModel, DecodeTreeTableIsLittleEndian) {
    const unsigned char bytes[16] = {0x9A, 0xF0, 0x05, 0x00, 0, 0, 0, 0, 0xEA, 0x11, 0x22, 0xE7, 0xE7, 0xFF, 0, 0};
    std::vector<TreeInfo> records;
    // Each 16-byte record is read as four little-endian 32-bit fields, and the ones checked match
    // small_tree's first record. A length of 15 is not whole records and is refused.
    ASSERT_TRUE(DecodeTreeTable(bytes, 16, records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, 389274);
    EXPECT_EQ(records[0].offsets, PackOffsets(-22, 17, 34, -25));
    EXPECT_EQ(records[0].threshold, 65511);
    EXPECT_FALSE(DecodeTreeTable(bytes, 15, records));
}

// ---------------------------------------------------------------- the built-in model

class BuiltinFeatureModel : public LibraryTest {};

TEST_F(BuiltinFeatureModel, TablesMatchTheBuiltModel) {
    EnsureFeatureModel();
    const BuiltinFeatureTables t = GetBuiltinFeatureTables();
    if (t.treeBytes == 0 && t.weightBytes == 0) {
        EXPECT_TRUE(WA.stages.empty());
        GTEST_SKIP() << "this build carries no facial-feature tables";
    }
    // The weights are six stages of 1568000 bytes. The six stages hold 6 × 350 = 2100 roots, so
    // the pool holds every other record: a table of 10000 records would leave 7900 nodes.
    ASSERT_EQ(t.treeBytes % 16, 0u);
    EXPECT_EQ(t.weightBytes, 6u * 1568000u);
    ASSERT_EQ(WA.stages.size(), 6u);
    // Every record is a node: the roots live in the stages, the rest in the pool.
    EXPECT_EQ(decisionTrees.size(), t.treeBytes / 16 - 2100);
    EXPECT_LE(decisionTrees.size(), kNodePoolCapacity);
    EXPECT_FLOAT_EQ(WA.transform.scale, 0.4052949f);
    EXPECT_FLOAT_EQ(mean_shape[0].x, 151.68256f);
    // every tree ends in leaves numbered 0..31, at depth 5 at most
    for (const StageWeights& s : WA.stages) {
        ASSERT_EQ(s.trees.size(), 350u);
        for (const DecisionTree& root : s.trees) {
            // An explicit stack of node and depth pairs walks every node, checking splits down to
            // their leaves. Casting to unsigned makes the test reject negative leaf numbers as
            // well as those of 32 or more.
            std::vector<std::pair<const DecisionTree*, int>> todo{{&root, 0}};
            while (!todo.empty()) {
                auto [n, depth] = todo.back();
                todo.pop_back();
                ASSERT_LE(depth, 5);
                if (n->IsLeaf()) {
                    ASSERT_LT(unsigned(n->leaf), 32u);
                } else {
                    todo.push_back({n->left, depth + 1});
                    todo.push_back({n->right, depth + 1});
                }
            }
        }
    }
}

// Shutdown gives the model back (a host may unload the library after it);
// the next use after a new start builds the same model again.
TEST_F(BuiltinFeatureModel, GivenBackAtShutdownAndBuiltAgainAtTheNextUse) {
    EnsureFeatureModel();
    const size_t nodes = decisionTrees.size(), stages = WA.stages.size();
    ASSERT_GT(nodes, 0u);
    // Finalize empties the stages and releases the node pool's storage entirely (capacity 0). A
    // new Initialize followed by EnsureFeatureModel rebuilds the same node and stage counts.
    ASSERT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
    EXPECT_FALSE(FeatureModelBuilt());
    EXPECT_TRUE(WA.stages.empty());
    EXPECT_EQ(decisionTrees.capacity(), 0u);
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    EnsureFeatureModel();
    EXPECT_EQ(decisionTrees.size(), nodes);
    EXPECT_EQ(WA.stages.size(), stages);
}

}  // namespace

namespace {

TEST(FeatureModel, FlattenTreeKeepsTheHeapOrderAndRefusesDeepTrees) {
    std::vector<TreeInfo> table = small_tree();
    NodePool pool;
    pool.Reset();
    DecisionTree root{};
    ASSERT_NE(LoadTreeFromInfo(root, table.data(), table.data() + table.size(), pool), nullptr);
    FlatNode slots[kFlatTreeSlots];
    // The slots are in heap order, with slot i's children at 2i + 1 and 2i + 2 and splits marked
    // by leaf -1. For small_tree, slot 1 is the left split, slot 2 is leaf 2, and slots 3 and 4
    // are leaves 0 and 1.
    ASSERT_TRUE(FlattenTree(root, slots));
    EXPECT_EQ(slots[0].leaf, -1);
    EXPECT_EQ(slots[0].threshold, -25);
    EXPECT_EQ(slots[1].leaf, -1);  // the left split
    EXPECT_EQ(slots[2].leaf, 2);
    EXPECT_EQ(slots[3].leaf, 0);
    EXPECT_EQ(slots[4].leaf, 1);

    // a spine one level deeper than the search form holds
    std::vector<DecisionTree> nodes(2 * (kMaxTreeDepth + 1) + 1, DecisionTree{0, 0, 0, nullptr, nullptr});
    // Node 2i links left to 2i + 2 and right to 2i + 1, making a left spine of kMaxTreeDepth + 1
    // linked nodes; the odd nodes and the last node have no links.
    for (int i = 0; i <= kMaxTreeDepth; ++i) {
        nodes[2 * i].left = &nodes[2 * i + 2];
        nodes[2 * i].right = &nodes[2 * i + 1];
    }
    EXPECT_FALSE(FlattenTree(nodes[0], slots));
}

}  // namespace

namespace {

// Broken tables leave the built-in model empty (the search then puts every
// point on the face centre) instead of half-built; good tables build it again.
TEST_F(BuiltinFeatureModel, BrokenTablesLeaveTheModelEmpty) {
    const BuiltinFeatureTables good = GetBuiltinFeatureTables();
    if (good.treeBytes == 0) GTEST_SKIP() << "this build carries no facial-feature tables";
    struct C {
        const char* what;
        BuiltinFeatureTables tables;
    } cases[] = {
        {"tree table cut inside a record", {good.trees, good.treeBytes - 5, good.weights, good.weightBytes}},
        {"tree table a tree short", {good.trees, good.treeBytes - 16, good.weights, good.weightBytes}},
        {"a weight table missing", {good.trees, good.treeBytes, good.weights, good.weightBytes - 1568000}},
        {"no weights at all", {good.trees, good.treeBytes, good.weights, 0}},
    };
    for (const C& c : cases) {
        std::string error;
        EXPECT_FALSE(BuildFeatureModel(c.tables, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_TRUE(WA.stages.empty()) << c.what;
        EXPECT_EQ(mean_shape[0].x, 0.0f) << c.what;
    }
    std::string error;
    ASSERT_TRUE(BuildFeatureModel(good, &error)) << error;
    EXPECT_EQ(WA.stages.size(), 6u);
    EXPECT_EQ(decisionTrees.size(), good.treeBytes / 16 - 2100);
}

}  // namespace
