// The feature point search on hand-made models whose results can be worked
// out: the start shape, the similarity that carries offsets and increments,
// split directions, border sampling, stage counts and refused images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "features/feature_search.h"
#include "hand_model.h"

namespace {

// A grey picture whose pixel (x, y) (y from the top) is f(x, y).
template <class F>
void paint(TIppiImage& img, int w, int h, F f) {
    img.mode = TIM_GRAY_8U;
    // ASSERT_TRUE can only return from this void helper, so a failed allocation leaves the calling
    // test running with no pixels; callers that need to stop there must check HasFatalFailure
    // themselves.
    ASSERT_TRUE(img.AllocNew(w, h));
    // Values go through uint8_t, so anything above 255 wraps modulo 256; the painters that could
    // overflow mask with & 255 first.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.PictureRow(y)[x] = uint8_t(f(x, y));
}

TFacePosition face(int cx, int cy, int w, double rotation = 0) {
    TFacePosition p{};
    p.centerX = cx;
    p.centerY = cy;
    p.width = w;
    p.rotation = rotation;
    return p;
}

// The similarity from the mean shape to `shape`, worked out in double.
void similarity_of(const ZEVA_FeaturesI& mean, const ZEVA_FeaturesI& shape, double& a, double& b) {
    // Centroids of both shapes come first, so translation drops out and only scale and rotation
    // remain in a and b.
    double mx = 0, my = 0, cx = 0, cy = 0;
    for (int i = 0; i < 70; ++i) {
        mx += mean[i].x, my += mean[i].y, cx += shape[i].x, cy += shape[i].y;
    }
    mx /= 70, my /= 70, cx /= 70, cy /= 70;
    double S = 0, A = 0, B = 0;
    for (int i = 0; i < 70; ++i) {
        const double lx = mean[i].x - mx, ly = mean[i].y - my, ox = shape[i].x - cx, oy = shape[i].y - cy;
        // A least-squares fit of the centred shape onto the centred mean: a = Σ(l·o)/Σ|l|² and b =
        // Σ(l×o)/Σ|l|² are scale·cos and scale·sin of the rotation, so hypot(a, b) is the scale.
        S += lx * lx + ly * ly, A += lx * ox + ly * oy, B += lx * oy - ly * ox;
    }
    a = A / S, b = B / S;
}

ZEVA_FeaturesI start_shape(HandModel& hand, TIppiImage& img, const TFacePosition& pos) {
    ZEVA_FeaturesI s;
    FacialFeatureDetector d;
    // A model that has the transform but no stages, so the search returns only the mean shape
    // placed on the face.
    WheightsAndTransform noStages;
    noStages.transform = hand.model.transform;
    EXPECT_EQ(d.find(&img, pos, s, -1, noStages, hand.mean), ZEVA_SUCCESS);
    return s;
}

TEST(FeatureSearch, UnbuiltModelPutsEveryPointAtTheCentre) {
    TIppiImage img;
    paint(img, 64, 48, [](int x, int y) { return x + y; });
    WheightsAndTransform empty;
    ZEVA_FeaturesI zero{};
    ZEVA_FeaturesI shape;
    FacialFeatureDetector d;
    // With an empty model and an all-zero mean, width 40 and rotation 15 scale and turn nothing,
    // so every point lands on the box centre.
    ASSERT_EQ(d.find(&img, face(30, 20, 40, 15), shape, -1, empty, zero), ZEVA_SUCCESS);
    for (int i = 0; i < 70; ++i) {
        EXPECT_EQ(shape[i].x, 30.0f);
        EXPECT_EQ(shape[i].y, 20.0f);
    }
}

TEST(FeatureSearch, StartShapeFollowsWidthAndRotation) {
    HandModel hand(0);
    hand.Build();
    TIppiImage img;
    paint(img, 8, 8, [](int, int) { return 0; });
    const int cx = 400, cy = 300, w = 200;
    struct C {
        double rotation;
        float x0, y0;  // point 0 in face widths from the centre
    } cases[] = {{0, -0.195f, -0.071f}, {90, -0.071f, 0.195f}, {-90, 0.071f, -0.195f}};
    for (const C& c : cases) {
        const ZEVA_FeaturesI s = start_shape(hand, img, face(cx, cy, w, c.rotation));
        EXPECT_NEAR(s[0].x, cx + c.x0 * w, 0.01f * w) << c.rotation;
        EXPECT_NEAR(s[0].y, cy + c.y0 * w, 0.01f * w) << c.rotation;
        // the same placement as facePositionToGrid
        const ZEVA_FeaturesI g = facePositionToGrid(face(cx, cy, w, c.rotation), hand.mean, hand.model.transform);
        for (int i = 0; i < 70; ++i) {
            EXPECT_NEAR(s[i].x, g[i].x, 1e-3f);
            EXPECT_NEAR(s[i].y, g[i].y, 1e-3f);
        }
    }
    // At width 100 the face-width offsets become pixels: −0.195 × 100 = −19.5.
    const ZEVA_FeaturesI unit = facePositionToGrid(face(0, 0, 100), hand.mean, hand.model.transform);
    EXPECT_NEAR(unit[0].x, -19.5f, 0.05f);
    EXPECT_NEAR(unit[0].y, -7.1f, 0.05f);
}

TEST(FeatureSearch, IncrementsTurnWithTheFace) {
    HandModel hand(1);
    hand.SetWeight(0, 0, 0, 0, 127);     // tree 0 of point 0, leaf 0: x of point 0 += 4.6
    hand.SetWeight(0, 5, 32, 11, -127);  // tree 1 of point 5, leaf 0: y of point 5 -= 4.6
    hand.SetWeight(0, 9, 32, 19, 127);   // two trees of point 9 add up in its y
    hand.SetWeight(0, 9, 64, 19, 127);
    hand.Build();
    TIppiImage img;
    paint(img, 640, 480, [](int, int) { return 90; });
    // A leaf increment (dx, dy) in mean units should land as (a·dx − b·dy, b·dx + a·dy) in the
    // picture, with a and b taken from the start shape at each rotation.
    for (double rotation : {0.0, 30.0, -75.0}) {
        const TFacePosition pos = face(320, 240, 180, rotation);
        const ZEVA_FeaturesI start = start_shape(hand, img, pos);
        double a, b;
        similarity_of(hand.mean, start, a, b);
        EXPECT_NEAR(std::hypot(a, b), 1.8 * 0.4052949, 1e-4);
        ZEVA_FeaturesI s;
        FacialFeatureDetector d;
        ASSERT_EQ(d.find(&img, pos, s, -1, hand.model, hand.mean), ZEVA_SUCCESS);
        for (int i = 0; i < 70; ++i) {
            double ex = start[i].x, ey = start[i].y;
            if (i == 0) ex += a * 4.6, ey += b * 4.6;
            // Point 5 has dy = −4.6, so its x changes by −b·dy = +b·4.6 and its y by a·dy.
            if (i == 5) ex -= -b * 4.6, ey -= a * 4.6;
            // Point 9 gets 4.6 from each of its two trees, so dy = 9.2.
            if (i == 9) ex += -b * 9.2, ey += a * 9.2;
            EXPECT_NEAR(s[i].x, ex, 1e-3) << i << " at " << rotation;
            EXPECT_NEAR(s[i].y, ey, 1e-3) << i << " at " << rotation;
        }
    }
}

// Point 2 (nose tip) with one split tree: left (leaf 0) moves it right by
// 4.6 mean units, right (leaf 1) moves it left.
HandModel& split_model(HandModel& hand, int dx1, int dy1, int dx2, int dy2, int threshold) {
    hand.SetTree(0, 2, 0, SplitTree(dx1, dy1, dx2, dy2, threshold));
    hand.SetWeight(0, 2, 0, 4, 127);
    hand.SetWeight(0, 2, 1, 4, -127);
    hand.Build();
    return hand;
}

// +1 when point 2 went left in its tree, -1 when it went right.
int branch_taken(TIppiImage& img, const TFacePosition& pos, int dx1, int dy1, int dx2, int dy2, int threshold) {
    HandModel hand(1);
    split_model(hand, dx1, dy1, dx2, dy2, threshold);
    const ZEVA_FeaturesI start = start_shape(hand, img, pos);
    ZEVA_FeaturesI s;
    FacialFeatureDetector d;
    EXPECT_EQ(d.find(&img, pos, s, -1, hand.model, hand.mean), ZEVA_SUCCESS);
    const float moved = s[2].x - start[2].x;
    // 0 means neither leaf's increment reached point 2, which the callers never expect.
    if (std::fabs(moved) < 1e-3f) return 0;
    return moved > 0 ? 1 : -1;
}

TEST(FeatureSearch, SplitsCompareThePixelDifferenceWithTheThreshold) {
    // dark left half, bright right half; point 2 sits near x = 99
    TIppiImage halves;
    // The offsets of ±40 put one sample on each side of the edge at x = 100. A split goes left
    // (+1) when first pixel − second pixel ≥ threshold: with dx1 = 40 the difference is 200 − 0 =
    // 200, left for thresholds 100 and 200 but right for 201; with the offsets swapped it is −200,
    // left only for −200.
    paint(halves, 200, 200, [](int x, int) { return x < 100 ? 0 : 200; });
    const TFacePosition pos = face(100, 100, 100);
    struct C {
        int dx1, dx2, threshold, branch;
    } cases[] = {
        {40, -40, 100, 1},  {40, -40, 200, 1},   {40, -40, 201, -1},
        {-40, 40, -200, 1}, {-40, 40, -199, -1}, {-40, 40, 0, -1},
    };
    for (const C& c : cases)
        EXPECT_EQ(branch_taken(halves, pos, c.dx1, 0, c.dx2, 0, c.threshold), c.branch)
            << c.dx1 << " " << c.dx2 << " " << c.threshold;

    // one pixel: every difference is 0, so a split goes left exactly when its
    // threshold is 0 or less
    TIppiImage one;
    paint(one, 1, 1, [](int, int) { return 77; });
    // The lone pixel is the only one any clamped sample can read, whatever the offsets.
    EXPECT_EQ(branch_taken(one, face(0, 0, 50), 30, 30, -30, -30, 0), 1);
    EXPECT_EQ(branch_taken(one, face(0, 0, 50), 30, 30, -30, -30, -5), 1);
    EXPECT_EQ(branch_taken(one, face(0, 0, 50), 30, 30, -30, -30, 1), -1);
}

TEST(FeatureSearch, SamplesBeyondTheBorderReadTheBorderPixel) {
    // Only column 0 is bright: a sample far left of the picture reads it.
    TIppiImage column;
    paint(column, 50, 50, [](int x, int) { return x == 0 ? 255 : 0; });
    // The sample 46 to the left falls off the picture and is clamped to column 0 (255), while the
    // point itself reads 0, so 255 ≥ 255 goes left.
    EXPECT_EQ(branch_taken(column, face(5, 25, 50), -46, 0, 0, 0, 255), 1);
    // Reversed order: 0 − 255 = −255, left at −255 but right at −254, which shows the clamped
    // sample reads exactly 255.
    EXPECT_EQ(branch_taken(column, face(5, 25, 50), 0, 0, -46, 0, -255), 1);
    EXPECT_EQ(branch_taken(column, face(5, 25, 50), 0, 0, -46, 0, -254), -1);
    // Only the last picture row (the bottom, buffer row 0) is bright: a sample
    // below the picture reads it, a sample above reads the dark top row.
    TIppiImage bottom;
    paint(bottom, 50, 50, [](int, int y) { return y == 49 ? 255 : 0; });
    // A sample 46 below the picture is clamped to row 49 (255) against the dark centre, so the
    // difference is 255 and the split goes left.
    EXPECT_EQ(branch_taken(bottom, face(25, 25, 100), 0, 46, 0, 0, 255), 1);
    // Above the picture the sample reads the dark row 0, the difference is 0 and falls short of
    // threshold 1, so the split goes right.
    EXPECT_EQ(branch_taken(bottom, face(25, 5, 50), 0, -46, 0, 0, 1), -1);
}

TEST(FeatureSearch, StageCounts) {
    HandModel hand(2);
    hand.SetWeight(0, 0, 0, 0, 127);  // stage 0 moves point 0 in x
    hand.SetWeight(1, 1, 0, 3, 127);  // stage 1 moves point 1 in y
    hand.Build();
    TIppiImage img;
    // The gradient texture only gives the splits something to read; the stage effects checked
    // below come from the weights.
    paint(img, 300, 300, [](int x, int y) { return (x * 7 + y * 3) & 255; });
    const TFacePosition pos = face(150, 150, 120, 10);
    const ZEVA_FeaturesI start = start_shape(hand, img, pos);
    auto run = [&](int stages) {
        ZEVA_FeaturesI s;
        FacialFeatureDetector d;
        EXPECT_EQ(d.find(&img, pos, s, stages, hand.model, hand.mean), ZEVA_SUCCESS);
        return s;
    };
    // After one stage, point 0 has moved but point 1's y has not; stage 1 is what moves point 1.
    const ZEVA_FeaturesI one = run(1), all = run(-1);
    EXPECT_NE(one[0].x, start[0].x);
    EXPECT_EQ(one[1].y, start[1].y);
    EXPECT_NE(all[1].y, one[1].y);
    // The model has two stages, so 0, 2 and 10 all run both of them, giving bytes identical to −1.
    for (int stages : {0, 2, 10}) {
        const ZEVA_FeaturesI r = run(stages);
        EXPECT_EQ(std::memcmp(&r, &all, sizeof(all)), 0) << stages;
    }
    // StagesToRun keeps a request that lies in 1..total and maps 0, negatives and counts above
    // total to total.
    EXPECT_EQ(StagesToRun(3, 6), 3);
    EXPECT_EQ(StagesToRun(10, 6), 6);
    EXPECT_EQ(StagesToRun(0, 6), 6);
    EXPECT_EQ(StagesToRun(-1, 6), 6);
}

TEST(FeatureSearch, ZeroWidthFaceStaysAtTheCentre) {
    HandModel hand(2);
    hand.SetWeight(0, 0, 0, 0, 127);
    hand.SetWeight(1, 3, 32, 7, -90);
    hand.Build();
    TIppiImage img;
    paint(img, 40, 40, [](int x, int) { return x * 5; });
    ZEVA_FeaturesI s;
    FacialFeatureDetector d;
    // Width 0 shrinks both the mean shape and every increment to nothing, so even the weighted
    // stages leave all points on (12, 17).
    ASSERT_EQ(d.find(&img, face(12, 17, 0, 20), s, -1, hand.model, hand.mean), ZEVA_SUCCESS);
    for (int i = 0; i < 70; ++i) {
        EXPECT_EQ(s[i].x, 12.0f);
        EXPECT_EQ(s[i].y, 17.0f);
    }
}

TEST(FeatureSearch, RefusesImagesWithoutGreyPixels) {
    HandModel hand(1);
    hand.Build();
    TIppiImage empty;  // no buffer
    TIppiImage colour(TIM_RGB_8U);
    ASSERT_TRUE(colour.AllocNew(10, 10));
    TIppiImage* cases[] = {nullptr, &empty, &colour};
    for (TIppiImage* img : cases) {
        ZEVA_FeaturesI s;
        // The 0x5A fill lets the check below confirm that a refused call leaves the output
        // untouched.
        std::memset(&s, 0x5A, sizeof(s));
        FacialFeatureDetector d;
        EXPECT_EQ(d.find(img, face(5, 5, 10), s, -1, hand.model, hand.mean), ZEVA_E_BAD_ARGUMENT);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&s)[0], 0x5A);
        TFacePosition pos = face(5, 5, 10);
        // The public entry points must refuse the same three images: null, unallocated and colour.
        EXPECT_EQ(ZEVAI_DetectFacialFeaturesInRegion(img, &pos, &s, -1), ZEVA_E_BAD_ARGUMENT);
        EXPECT_EQ(ZEVAI_DetectFacialFeaturesInRegionEx(img, &pos, &s, 0, 0, nullptr, 0, false, false, false, false),
                  ZEVA_E_BAD_ARGUMENT);
    }
    TIppiImage grey;
    paint(grey, 10, 10, [](int, int) { return 1; });
    TFacePosition pos = face(5, 5, 10);
    ZEVA_FeaturesI s;
    EXPECT_EQ(ZEVAI_DetectFacialFeaturesInRegion(&grey, nullptr, &s, -1), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVAI_DetectFacialFeaturesInRegion(&grey, &pos, nullptr, -1), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVAI_DetectFacialFeaturesInRegion(&grey, &pos, &s, 3), ZEVA_SUCCESS);
    // the Ex form runs every stage of the built-in model, whatever its other arguments
    ZEVA_FeaturesI all, ex;
    int unused = 9;
    ASSERT_EQ(ZEVAI_DetectFacialFeaturesInRegion(&grey, &pos, &all, -1), ZEVA_SUCCESS);
    // Stage count 2 and the remaining arguments are ignored here, so the output matches the −1
    // call byte for byte.
    ASSERT_EQ(ZEVAI_DetectFacialFeaturesInRegionEx(&grey, &pos, &ex, 2, 3, &unused, 1, true, false, true, false),
              ZEVA_SUCCESS);
    EXPECT_EQ(std::memcmp(&all, &ex, sizeof(ex)), 0);
}

TEST(FeatureSearch, ConcurrentSearchesOnOnePictureAgree) {
    HandModel hand(2);
    for (int j = 0; j < 70; ++j) {
        // Every point gets split trees in both stages, so the threads do read pixels.
        hand.SetTree(0, j, 0, SplitTree(10, -5, -10, 5, 3));
        hand.SetTree(1, j, 1, SplitTree(-20, 8, 4, -6, -2));
        hand.SetWeight(0, j, 1, 2 * j, 60);
        hand.SetWeight(1, j, 32, 2 * j + 1, -60);
    }
    hand.Build();
    TIppiImage img;
    paint(img, 320, 240, [](int x, int y) { return (x * x + y * 13) & 255; });
    const TFacePosition pos = face(160, 120, 110, -8);
    ZEVA_FeaturesI reference;
    FacialFeatureDetector d;
    ASSERT_EQ(d.find(&img, pos, reference, -1, hand.model, hand.mean), ZEVA_SUCCESS);
    ZEVA_FeaturesI results[4];
    std::thread threads[4];
    for (int t = 0; t < 4; ++t)
        threads[t] = std::thread([&, t] {
            FacialFeatureDetector own;
            for (int r = 0; r < 50; ++r) own.find(&img, pos, results[t], -1, hand.model, hand.mean);
        });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(std::memcmp(&r, &reference, sizeof(r)), 0);
}

TEST(FeatureSearch, TruncateFeatures) {
    ZEVA_FeaturesI in{};
    in[0] = {12.9f, -0.7f};
    in[1] = {-3.5f, NAN};
    in[2] = {1e20f, -1e20f};
    TPoint out[70];
    TruncateFeatures(in, out);
    // Conversion truncates toward zero (12.9 → 12, −0.7 → 0, −3.5 → −3), NaN gives 0, and
    // out-of-range values saturate at the int32 limits.
    EXPECT_EQ(out[0].x, 12);
    EXPECT_EQ(out[0].y, 0);
    EXPECT_EQ(out[1].x, -3);
    EXPECT_EQ(out[1].y, 0);
    EXPECT_EQ(out[2].x, INT32_MAX);
    EXPECT_EQ(out[2].y, INT32_MIN);
}

}  // namespace

namespace {

// A full tree of the given depth with random tests, in pre-order.
void random_tree(std::vector<TreeInfo>& out, int depth, int& leaf, unsigned& seed) {
    auto next = [&seed] {
        // A fixed linear congruential step, so a given seed always builds the same trees.
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 16) & 0x7FFF);
    };
    // Each branch stops early with chance 1 in 7. Depth 5 allows at most 2⁵ = 32 leaves, which
    // fits the 32 codes reserved per tree below.
    if (depth == 0 || next() % 7 == 0) {
        // Leaves are numbered in pre-order through the shared counter.
        out.push_back(TreeInfo{kLeafKind, leaf++, 0, 0});
        return;
    }
    // Offsets fall in −46..46 and the threshold in −40..40; the threshold is stored as its 16-bit
    // two's-complement pattern, zero-extended, so −1 becomes 65535.
    out.push_back(TreeInfo{1, 0, PackOffsets(next() % 93 - 46, next() % 93 - 46, next() % 93 - 46, next() % 93 - 46),
                           int32_t(uint16_t(int16_t(next() % 81 - 40)))});
    random_tree(out, depth - 1, leaf, seed);
    random_tree(out, depth - 1, leaf, seed);
}

TEST(FeatureSearch, CompactTreesWalkLikeTheNodeTrees) {
    HandModel hand(2);
    unsigned seed = 11;
    for (int s = 0; s < 2; ++s)
        for (int j = 0; j < 70; ++j)
            for (int k = 0; k < 5; ++k) {
                HandTree t;
                int leaf = 0;
                random_tree(t.records, 5, leaf, seed);
                hand.SetTree(s, j, k, t);
                // Only the codes actually used by tree k get weights; (code·7 + j) % 140 spreads
                // them over the 140 coordinates with values −2..2.
                for (int code = 32 * k; code < 32 * k + leaf; ++code)
                    hand.SetWeight(s, j, code, (code * 7 + j) % 140, int8_t(code % 5 - 2));
            }
    hand.Build();
    TIppiImage img;
    paint(img, 256, 256, [](int x, int y) { return (x * 31 + y * 17 + x * y) & 255; });
    const TFacePosition pos = face(128, 120, 140, 12);
    ZEVA_FeaturesI flat, nodes;
    FacialFeatureDetector d;
    ASSERT_EQ(d.find(&img, pos, flat, -1, hand.model, hand.mean), ZEVA_SUCCESS);
    // With each stage's flat data cleared, the second search must reach the same bytes from the
    // rest of the model.
    for (StageWeights& s : hand.model.stages) s.flat.clear();
    ASSERT_EQ(d.find(&img, pos, nodes, -1, hand.model, hand.mean), ZEVA_SUCCESS);
    EXPECT_EQ(std::memcmp(&flat, &nodes, sizeof(flat)), 0);
    const ZEVA_FeaturesI start = start_shape(hand, img, pos);
    // The fitted shape must differ from the start shape, so that the equality above is not
    // trivial.
    EXPECT_NE(std::memcmp(&flat, &start, sizeof(flat)), 0);
}

}  // namespace

namespace {

TEST(FeatureSearch, FarOffAndBrokenPositionsOnlyReadInsideThePicture) {
    HandModel hand(1);
    // Offsets of ±46 reach past every edge of the 33×17 picture from any point.
    for (int j = 0; j < 70; ++j) hand.SetTree(0, j, 0, SplitTree(46, -46, -46, 46, 1));
    hand.SetWeight(0, 4, 1, 8, 100);
    hand.Build();
    TIppiImage img;
    paint(img, 33, 17, [](int x, int y) { return x * 7 + y; });
    // The cases cover extreme integers, a rotation of 1e300, a NaN rotation, and a negative width
    // with a rotation beyond −720 degrees; the only expectation is that each search completes and
    // reports success.
    const TFacePosition cases[] = {face(INT32_MAX, INT32_MIN, INT32_MAX, 0), face(-5000, 90000, 300, 1e300),
                                   face(10, 10, 20, NAN), face(16, 8, -40, -720.5)};
    for (const TFacePosition& pos : cases) {
        ZEVA_FeaturesI s;
        FacialFeatureDetector d;
        EXPECT_EQ(d.find(&img, pos, s, -1, hand.model, hand.mean), ZEVA_SUCCESS);
    }
}

}  // namespace
