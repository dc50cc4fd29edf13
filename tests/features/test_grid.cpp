// Grids and the face frame: frames of small point sets worked out by hand,
// the hexadecimal form, the file forms and their broken inputs, and the
// geometry edits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "features/grid.h"

namespace {

// Adds the points in order, so node i is the i-th point of the list.
TGrid grid_of(std::initializer_list<TSPoint> points) {
    TGrid g;
    for (const TSPoint& p : points) g.AddNode(p);
    return g;
}

// One expected frame: the grid, the image size passed in, and the left, top, right and bottom it
// must give.
struct FrameCase {
    const char* what;
    TGrid grid;
    int width, height;
    int left, top, right, bottom;
};

// Every non-empty case gives a square frame: the box from (100, 100) to (141, 160) gives a side of
// 72 both ways. Its two runs differ only in image width, and at width 120 the odd pixel moves to
// the left, giving 83 and 155 instead of 84 and 156. An empty grid still returns 0, but with left
// and top above right and bottom.
TEST(FaceFrame, Unclamped) {
    const FrameCase cases[] = {
        {"taller box, left stays negative", grid_of({{10, 10}, {30, 50}}), 640, 480, -4, 6, 44, 54},
        {"odd pixel on the right", grid_of({{100, 100}, {141, 160}}), 640, 480, 84, 94, 156, 166},
        {"odd pixel on the left at the edge", grid_of({{100, 100}, {141, 160}}), 120, 480, 83, 94, 155, 166},
        {"wider box, odd pixel below", grid_of({{100, 100}, {161, 110}}), 640, 480, 84, 60, 175, 151},
        {"wider box, odd pixel above", grid_of({{100, 100}, {161, 110}}), 640, 100, 84, 59, 175, 150},
        {"empty grid", TGrid(), 640, 480, 11000, 11000, -1000, -1000},
    };
    for (const FrameCase& c : cases) {
        int l, t, r, b;
        EXPECT_EQ(CalculateFaceFramePositionNB(c.grid, &l, &t, &r, &b, c.width, c.height), 0);
        EXPECT_EQ(l, c.left) << c.what;
        EXPECT_EQ(t, c.top) << c.what;
        EXPECT_EQ(r, c.right) << c.what;
        EXPECT_EQ(b, c.bottom) << c.what;
        // the TGridInter form computes the same frame
        TGridInter inter;
        // The same nodes as float points, so any difference comes from the two frame functions
        // alone.
        for (const TSPoint& p : c.grid.Nodes()) inter.AddNode(TPointf{p.x, p.y});
        int l2, t2, r2, b2;
        CalculateFaceFramePositionNBInter(inter, &l2, &t2, &r2, &b2, c.width, c.height);
        EXPECT_EQ(l2, l);
        EXPECT_EQ(t2, t);
        EXPECT_EQ(r2, r);
        EXPECT_EQ(b2, b);
    }
}

// The clamped form keeps the frame square and shifts it into the image. The 150-wide box ends at
// 479, the last row of a 480-high image, and starts at 329. A side of 220 cannot fit a width of
// 100, so it is centred, overhanging by 61 on the left and 59 on the right.
TEST(FaceFrame, KeptInsideTheImage) {
    const FrameCase cases[] = {
        {"wider than the image: centred", grid_of({{0, 0}, {60, 200}}), 100, 300, -61, 0, 159, 220},
        {"inside", grid_of({{100, 100}, {141, 160}}), 640, 480, 84, 94, 156, 166},
        {"pushed off the bottom", grid_of({{100, 420}, {200, 470}}), 640, 480, 75, 329, 225, 479},
    };
    for (const FrameCase& c : cases) {
        int l, t, r, b;
        EXPECT_EQ(CalculateFaceFramePosition(c.grid, &l, &t, &r, &b, c.width, c.height), 0);
        EXPECT_EQ(l, c.left) << c.what;
        EXPECT_EQ(t, c.top) << c.what;
        EXPECT_EQ(r, c.right) << c.what;
        EXPECT_EQ(b, c.bottom) << c.what;
        EXPECT_EQ(r - l, b - t) << c.what;
    }
}

// Coordinates far outside int range, and a NaN, must not cause undefined behaviour; the results go
// unchecked.
TEST(FaceFrame, FarOffPointsDoNotOverflow) {
    int l, t, r, b;
    CalculateFaceFramePositionNB(grid_of({{-3e9f, 1e30f}, {3e9f, NAN}}), &l, &t, &r, &b, 640, 480);
    CalculateFaceFramePosition(grid_of({{-3e9f, 1e30f}, {3e9f, -1e30f}}), &l, &t, &r, &b, 640, 480);
    SUCCEED();
}

// One node at x = -5.5 gives width 5 and height 0, and an empty grid reports -10000 for both. The
// centre of (10, 20) and (15, 41) is (12.5, 30.5), returned as (12, 30).
TEST(Grid, SizeAndCentre) {
    int w, h;
    CalcGridSize(grid_of({{-5.5f, 3}}), &w, &h);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 0);
    CalcGridSize(TGrid(), &w, &h);
    EXPECT_EQ(w, -10000);
    EXPECT_EQ(h, -10000);
    int cx, cy;
    TGrid().FindCenter(&cx, &cy);
    EXPECT_EQ(cx, 0);
    EXPECT_EQ(cy, 0);
    grid_of({{10, 20}, {15, 41}}).FindCenter(&cx, &cy);
    EXPECT_EQ(cx, 12);
    EXPECT_EQ(cy, 30);
}

// The three-argument Rotate keeps every node within 0..99. RotateNB of the same nodes about their
// own centre moves at least one outside.
TEST(Grid, RotationsAndScalings) {
    TGrid g = grid_of({{0, 0}, {99, 0}, {99, 99}, {50, 10}});
    TGrid free(g);
    g.Rotate(100, 100, 0.7f);
    for (const TSPoint& p : g.Nodes()) {
        EXPECT_GE(p.x, 0.0f);
        EXPECT_LE(p.x, 99.0f);
        EXPECT_GE(p.y, 0.0f);
        EXPECT_LE(p.y, 99.0f);
    }
    int cx, cy;
    free.FindCenter(&cx, &cy);
    free.RotateNB(cx, cy, 0.7f);
    bool outside = false;
    for (const TSPoint& p : free.Nodes()) outside = outside || p.x < 0 || p.x > 99 || p.y < 0 || p.y > 99;
    EXPECT_TRUE(outside);

    // a quarter turn about (10, 10): x' = cx - (y - cy), y' = cy + (x - cx)
    TGrid q = grid_of({{20, 10}});
    q.RotateNB(10, 10, float(M_PI / 2));
    EXPECT_NEAR(q.Node(0).x, 10.0f, 1e-4f);
    EXPECT_NEAR(q.Node(0).y, 20.0f, 1e-4f);
    q.Rotate(10, 10, 15, 15, float(M_PI / 2));  // to (-0, 10): clamped to 0
    EXPECT_NEAR(q.Node(0).x, 0.0f, 1e-4f);
    EXPECT_NEAR(q.Node(0).y, 10.0f, 1e-4f);

    // Traced: Scale(1.5) takes (2, 4) to (3, 6), and Shift(1, -1) takes it to (4, 5). Scale(2, 3,
    // 1, 1) works about (1, 1), so 1 + 2·3 = 7 and 1 + 3·4 = 13.
    TGrid s = grid_of({{2, 4}});
    s.Scale(1.5f);
    s.Shift(1, -1);
    s.Scale(2, 3, 1, 1);
    EXPECT_FLOAT_EQ(s.Node(0).x, 7.0f);
    EXPECT_FLOAT_EQ(s.Node(0).y, 13.0f);
    TGridInter i;
    i.AddNode({2, 4});
    i.ScaleY(0.5f);
    EXPECT_FLOAT_EQ(i.Node(0).y, 2.0f);
    TGrid a;
    a.Assign(s);
    EXPECT_EQ(a.NodeCount(), 1);
    EXPECT_EQ(a.LoadFromBinary(), -1);
}

// hex2int reads four digits as a signed 16-bit value, so FFFF is -1 and 8000 is -32768. Lower-case
// digits read the same. byte2hex returns two upper-case, zero-padded digits in a buffer freed with
// delete[].
TEST(GridHex, Helpers) {
    EXPECT_EQ(hex2int("FFFF"), -1);
    EXPECT_EQ(hex2int("7FFF"), 32767);
    EXPECT_EQ(hex2int("8000"), -32768);
    EXPECT_EQ(hex2byte("A5"), 165);
    EXPECT_EQ(hex2byte("a5"), 165);
    char* t = byte2hex(165);
    EXPECT_STREQ(t, "A5");
    delete[] t;
    t = byte2hex(7);
    EXPECT_STREQ(t, "07");
    delete[] t;
    // characters that are not hex digits index nothing
    for (const char* bad : {"G000", "00 0", "12", "", "\xFF\xFF\xFF\xFF"}) EXPECT_EQ(hex2int(bad), -1) << bad;
    EXPECT_EQ(hex2byte("Z1"), -1);
    EXPECT_EQ(hex2byte("1"), -1);
}

// The first four digits are the count, then each pair of four-digit groups is a node: 0002, then
// (000A, 0014) = (10, 20) and (FFFF, 0005) = (-1, 5). An unreadable count leaves the grid as it
// was, but a failure after the count leaves it empty. A count of 8000, read as -32768, succeeds
// with no nodes.
TEST(GridHex, LoadFromString) {
    struct C {
        const char* text;
        int result;
        int nodes;  // -1: grid unchanged (one node)
    } cases[] = {
        {"0002000A0014FFFF0005", 1, 2}, {"0002000A0014", -1, 0}, {"000", -1, -1},
        {"8000", 1, 0},                 {"0000", 1, 0},         {"0001000A001G", -1, 0},
        {"00X1000A0014", -1, -1},       {"0001000a0014", 1, 1},
    };
    for (const C& c : cases) {
        TGrid g = grid_of({{7, 7}});
        EXPECT_EQ(g.LoadFromString(c.text), c.result) << c.text;
        EXPECT_EQ(g.NodeCount(), c.nodes < 0 ? 1 : c.nodes) << c.text;
    }
    TGrid g;
    ASSERT_EQ(g.LoadFromString("0002000A0014FFFF0005"), 1);
    EXPECT_EQ(g.Node(0).x, 10.0f);
    EXPECT_EQ(g.Node(0).y, 20.0f);
    EXPECT_EQ(g.Node(1).x, -1.0f);
    EXPECT_EQ(g.Node(1).y, 5.0f);
    EXPECT_EQ(g.LoadFromString(nullptr), -1);
}

// Each test uses one temporary file named after the process id, and TearDown deletes it whatever
// the outcome.
class GridFile : public ::testing::Test {
protected:
    // One file per test process: CTest runs the tests side by side.
    std::string path = ::testing::TempDir() + "zeva_grid_test_" + std::to_string(long(::getpid())) + ".txt";
    void Write(const std::string& text) { std::ofstream(path) << text; }
    void TearDown() override { std::remove(path.c_str()); }
};

// The file holds a count, one `x y` line per node, then optionally size or Size and `width
// height`. Reading stops at the first non-point line: a count of 1000000000 still gives two nodes
// plus the size, while `x y` stops before any size. Each case returns 0 and replaces the three
// starting nodes.
TEST_F(GridFile, PointListWithSize) {
    struct C {
        const char* what;
        const char* text;
        int nodes, width, height;
    } cases[] = {
        {"whole file", "2\n1.5 2.5\n3 4\nsize\n640 480\n", 2, 640, 480},
        {"without its size", "2\n1.5 2.5\n3 4\n", 2, -1, -1},
        {"count larger than the lines", "1000000000\n1.5 2.5\n3 4\nSize\n640 480\n", 2, 640, 480},
        {"broken line stops reading", "3\n1.5 2.5\nx y\n5 6\n", 1, -1, -1},
        {"no count", "", 0, -1, -1},
        {"negative count", "-4\n1 2\n", 0, -1, -1},
        {"another word", "1\n1 2\nWidth\n640 480\n", 1, -1, -1},
    };
    for (const C& c : cases) {
        Write(c.text);
        TGrid g = grid_of({{9, 9}, {9, 9}, {9, 9}});
        int w = -1, h = -1;
        EXPECT_EQ(g.LoadFromFileInt(path.c_str(), w, h), 0) << c.what;
        EXPECT_EQ(g.NodeCount(), c.nodes) << c.what;
        EXPECT_EQ(w, c.width) << c.what;
        EXPECT_EQ(h, c.height) << c.what;
    }
    Write("2\n1.5 2.5\n3 4\n");
    TGrid g;
    int w = 0, h = 0;
    g.LoadFromFileInt(path.c_str(), w, h);
    EXPECT_FLOAT_EQ(g.Node(0).x, 1.5f);
    EXPECT_FLOAT_EQ(g.Node(1).y, 4.0f);
}

// SaveToFileInt stores the size, so LoadFromFileInt returns 320 and 240 along with 40.5 exactly.
// TGridInter's form has no size and reads fewer nodes than its count when lines run out. A path in
// a missing directory gives -1 for every load and save and leaves the nodes unchanged.
TEST_F(GridFile, RoundTripsAndMissingFiles) {
    TGrid g = grid_of({{1.25f, -2}, {300, 40.5f}});
    ASSERT_EQ(g.SaveToFileInt(path.c_str(), 320, 240), 0);
    TGrid back;
    int w = 0, h = 0;
    ASSERT_EQ(back.LoadFromFileInt(path.c_str(), w, h), 0);
    EXPECT_EQ(back.NodeCount(), 2);
    EXPECT_FLOAT_EQ(back.Node(1).y, 40.5f);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);

    TGridInter i;
    i.AddNode({1, 2});
    i.AddNode({-3.5f, 4});
    ASSERT_EQ(i.SaveToFile(path.c_str()), 0);
    TGridInter j;
    ASSERT_EQ(j.LoadFromFile(path.c_str()), 0);
    ASSERT_EQ(j.NodeCount(), 2);
    EXPECT_FLOAT_EQ(j.Node(1).x, -3.5f);
    Write("5\n1 2\n");
    ASSERT_EQ(j.LoadFromFile(path.c_str()), 0);
    EXPECT_EQ(j.NodeCount(), 1);

    const std::string missing = ::testing::TempDir() + "no/such/dir/grid.txt";
    TGrid untouched = grid_of({{1, 1}});
    EXPECT_EQ(untouched.LoadFromFileInt(missing.c_str(), w, h), -1);
    EXPECT_EQ(untouched.NodeCount(), 1);
    EXPECT_EQ(untouched.SaveToFileInt(missing.c_str(), 1, 1), -1);
    EXPECT_EQ(j.LoadFromFile(missing.c_str()), -1);
    EXPECT_EQ(j.SaveToFile(missing.c_str()), -1);
    EXPECT_EQ(j.LoadFromFile(nullptr), -1);
}

}  // namespace
