#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "attributes/attribute_classifiers.h"
#include "attributes/filter_desc.h"
#include "attributes/lbp_codes.h"
#include "library_test.h"

namespace {

// Code images of a 128 x 128 crop with the built-in description.
std::vector<Transformer16> coded_crop() {
    ByteImageBuf crop;
    crop.resize(128, 128);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) crop.at(x, y) = uint8_t((x * x + 3 * y) % 256);
    std::vector<Transformer16> t;
    EXPECT_EQ(filterImageByDescription16(crop, attributeGenderFilterDescription, t), ZEVA_SUCCESS);
    return t;
}

std::vector<TPoint> crop_points() {
    std::vector<TPoint> p(66);
    for (int i = 0; i < 66; ++i) p[size_t(i)] = {20 + i, 30 + (i * 5) % 80};
    return p;
}

class AttributeClassifierTest : public LibraryTest {};

TEST_F(AttributeClassifierTest, AllZeroTablesGiveTheBiasAlone) {
    const std::vector<signed char> zeros(kAttributeTableSize, 0);
    const std::vector<Transformer16> t = coded_crop();
    const std::vector<TPoint> pts = crop_points();
    const struct {
        signed char bias;
    } cases[] = {{attribute_gender_weights_w0}, {attribute_smile_weights_w0},
                 {attribute_closedeyes_weights_w0}, {attribute_age_weights_w0}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(classifyFace_w0(pts, t, zeros.data(), c.bias), float(c.bias) / 1280.f);
    EXPECT_FLOAT_EQ(FemaleFromScore(-9.f / 1280.f), 1.f / (1.f + std::exp(9.f / 1280.f)));
    EXPECT_FLOAT_EQ(SmileFromScore(0.f), 1.f / (1.f + std::exp(-0.031f)));
    EXPECT_FLOAT_EQ(EyesOpenFromScore(2.f / 1280.f), 1.f - 1.f / (1.f + std::exp(-(2.f / 1280.f - 0.703f))));
    // No code images at all: the bias alone as well.
    EXPECT_FLOAT_EQ(classifyFace_w0(pts, {}, attribute_gender_weights, -9), -9.f / 1280.f);
}

TEST_F(AttributeClassifierTest, EachPointReadsItsWindowOfCodes) {
    const std::vector<Transformer16> t = coded_crop();
    const std::vector<TPoint> pts = crop_points();
    // A table of ones gives 66 x 225; one weight at the code point 5 reads at
    // window cell (7, 7) selects exactly that code.
    std::vector<signed char> table(kAttributeTableSize, 1);
    EXPECT_FLOAT_EQ(classifyFace_w0(pts, t, table.data(), 0), 66.f * 225.f / 1280.f);
    std::fill(table.begin(), table.end(), 0);
    const int cx = int(0.61268944f * float(pts[5].x)), cy = int(0.61268944f * float(pts[5].y));
    const int code = t[0].image.at(cx + 15, cy + 15);
    table[size_t(5) * 28800 + size_t(7 * 15 + 7) * 128 + size_t(code)] = 100;
    EXPECT_FLOAT_EQ(classifyFace_w0(pts, t, table.data(), -9), 91.f / 1280.f);
}

TEST_F(AttributeClassifierTest, PointsOutsideTheCropReadTheClampedWindow) {
    const std::vector<Transformer16> t = coded_crop();
    std::vector<signed char> table(kAttributeTableSize);
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<signed char>(int((i * 31) % 17) - 8);
    std::vector<TPoint> outside = crop_points(), clamped = crop_points();
    outside[3] = {-50, 400};
    clamped[3] = {0, 127};
    EXPECT_FLOAT_EQ(classifyFace_w0(outside, t, table.data(), 0), classifyFace_w0(clamped, t, table.data(), 0));
}

TEST(AgeGroupsTest, EqualGroupsAverageTheMidPoints) {
    AgeGroups g;
    for (float& p : g.p) p = 0.3f;
    EXPECT_FLOAT_EQ(g.average(), 27.9375f);
    AgeGroups one;
    one.p[7] = 0.9f;
    EXPECT_FLOAT_EQ(one.average(), 70.f);
    EXPECT_STREQ(AgeGroups::NAME[7], "60-");
}

// 70 points with the two eyes' groups at a and b, point 2 at nose, 66 and 67 at chin.
struct Face {
    ZEVA_Features f;
};
Face angle_points(TPoint a, TPoint b, TPoint nose, TPoint chin) {
    static const int kA[11] = {0, 23, 24, 27, 28, 29, 30, 35, 36, 37, 38};
    static const int kB[11] = {1, 25, 26, 31, 32, 33, 34, 39, 40, 41, 42};
    Face face{};
    ZEVA_Features& f = face.f;
    for (int i : kA) f[i] = a;
    for (int i : kB) f[i] = b;
    f[2] = nose;
    f[66] = f[67] = chin;
    return face;
}

TEST(FaceAngles, TableOfFaces) {
    const struct {
        TPoint a, b, nose, chin;
        float roll, pan, tilt;
    } cases[] = {
        // Level eyes, nose between them in x and level with the chin: v = 0.
        {{80, 100}, {120, 100}, {100, 160}, {100, 160}, 0.f, 0.f, 7.f},
        // Eyes rising to the right by 45 degrees.
        {{80, 100}, {120, 60}, {100, 140}, {100, 140}, -45.f, 0.f, 7.f},
    };
    for (const auto& c : cases) {
        float roll, pan, tilt;
        getFaceAngles(angle_points(c.a, c.b, c.nose, c.chin).f, roll, pan, tilt);
        EXPECT_NEAR(roll, c.roll, 1e-4);
        EXPECT_NEAR(pan, c.pan, 1e-4);
        EXPECT_NEAR(tilt, c.tilt, 1e-4);
    }
    // The nose towards the first eye turns the head: pan is not 0.
    float roll, pan, tilt;
    getFaceAngles(angle_points({80, 100}, {120, 100}, {90, 140}, {100, 160}).f, roll, pan, tilt);
    EXPECT_NEAR(pan, 26.565f, 1e-2);
}

}  // namespace
