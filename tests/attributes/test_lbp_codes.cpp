/*
 * Covers the LBP coding stage: filter descriptions read from text, per-pixel codes from
 * Calc_LBP_gender, and the border and discretise helpers. It also covers
 * filterImageByDescription16, which makes one code image per description entry. The last two tests
 * use attributeGenderFilterDescription, whose single LBP record gives a 108 x 108 code image.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "attributes/filter_desc.h"
#include "attributes/lbp_codes.h"
#include "library_test.h"

namespace {

TEST(FilterDescription, BuiltinTextIsOneRecord) {
    // The 75-character built-in text parses into exactly one record.
    EXPECT_EQ(std::string(kBuiltinFilterDescription).size(), 75u);
    std::istringstream in(kBuiltinFilterDescription);
    std::vector<FilterDesc> list;
    ASSERT_EQ(loadFilterDesc(in, list), ZEVA_SUCCESS);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].type, 0);
    EXPECT_FLOAT_EQ(list[0].scale, 0.61268944f);
    EXPECT_EQ(list[0].samples, 7);
    EXPECT_FLOAT_EQ(list[0].radius, 2.6866026f);
    EXPECT_EQ(list[0].codes, 128);
    EXPECT_FLOAT_EQ(list[0].startAngle, 1.3722062f);
    EXPECT_EQ(list[0].wndx, 15);
}

TEST(FilterDescription, IncompleteTextsGiveNoRecord) {
    // Every incomplete or non-numeric text gives ZEVA_E_READ_WRITE and empties the list, which
    // held three entries beforehand; a path that cannot be opened gives ZEVA_E_OPEN_INPUT.
    for (const char* text : {"", "0 1 7 2 128 7 1 15 3", "0 1 7 x", "   \n"}) {
        std::istringstream in(text);
        std::vector<FilterDesc> list(3);
        EXPECT_EQ(loadFilterDesc(in, list), ZEVA_E_READ_WRITE) << text;
        EXPECT_TRUE(list.empty());
    }
    std::vector<FilterDesc> list;
    EXPECT_EQ(loadFilterDesc("/nonexistent/filter.txt", list), ZEVA_E_OPEN_INPUT);
}

TEST(LbpCodes, ConstantImageHasCodeZero) {
    std::vector<unsigned char> px(9 * 7, 77);
    // codes starts at -1 so the test sees every pixel written.
    std::vector<int> codes(px.size(), -1);
    Calc_LBP_gender(px.data(), codes.data(), 9, 7, 7, 2.6866026f, 1.3722062f, 0);
    for (int c : codes) EXPECT_EQ(c, 0);
}

TEST(LbpCodes, FourSamplesAroundABrightPixel) {
    // Samples at angles 0, 90, 180 and 270 degrees (y down), radius 1: the
    // pixel left of the bright one sees it with sample 0, the one above
    // with sample 1, right with sample 2, below with sample 3.
    std::vector<unsigned char> px(25, 0);
    px[2 * 5 + 2] = 200;
    std::vector<int> codes(25, -1);
    Calc_LBP_gender(px.data(), codes.data(), 5, 5, 4, 1.f, -1.5707964f, 0);
    // Only bits 0 to 3 come from the four samples, hence the mask 15. Sample k sets bit k, giving
    // 1, 2, 4 and 8.
    EXPECT_EQ(codes[2 * 5 + 1] & 15, 1);
    EXPECT_EQ(codes[1 * 5 + 2] & 15, 2);
    EXPECT_EQ(codes[2 * 5 + 3] & 15, 4);
    EXPECT_EQ(codes[3 * 5 + 2] & 15, 8);
    EXPECT_EQ(codes[2 * 5 + 2], 0);
    // Far corners see nothing of it.
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[24], 0);
}

TEST(LbpCodes, BorderRepeatsTheEdges) {
    CodeImageBuf in;
    in.resize(2, 2);
    in.pixels = {1, 2, 3, 4};
    CodeImageBuf out;
    addBorder16(in, 2, out);
    ASSERT_EQ(out.width, 6);
    ASSERT_EQ(out.height, 6);
    EXPECT_EQ(out.at(0, 0), 1);
    // Width 2 turns 2 x 2 into 6 x 6 and copies the nearest edge pixel outward: (3, 2) lies at
    // offset (1, 0) in the original, so its value is 2.
    EXPECT_EQ(out.at(5, 0), 2);
    EXPECT_EQ(out.at(0, 5), 3);
    EXPECT_EQ(out.at(5, 5), 4);
    EXPECT_EQ(out.at(3, 2), 2);

    FloatImageBuf f;
    f.resize(3, 1);
    f.pixels = {0.49f, -0.99f, 2.5f};
    CodeImageBuf d;
    discretize16(f, 10, d);
    // Scales by 10 and truncates toward zero: 4.9 gives 4, -9.9 gives -9.
    EXPECT_EQ(d.pixels, (std::vector<int>{4, -9, 25}));
}

class LbpImageTest : public LibraryTest {};

TEST_F(LbpImageTest, BuiltinDescriptionCodesTheCropAt78) {
    ByteImageBuf crop;
    crop.resize(128, 128);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) crop.at(x, y) = uint8_t((x * 7 + y * 13) % 251);
    std::vector<Transformer16> t;
    ASSERT_EQ(filterImageByDescription16(crop, attributeGenderFilterDescription, t), ZEVA_SUCCESS);
    ASSERT_EQ(t.size(), 1u);
    // Worked: int(128 x 0.61268944) = 78, plus 30 gives 108; 15 x 15 window cells times 128 codes
    // give 28800.
    EXPECT_EQ(t[0].image.width, 108);
    EXPECT_EQ(t[0].image.height, 108);
    EXPECT_EQ(t[0].wndx, 15);
    EXPECT_EQ(t[0].codes, 128);
    for (int c : t[0].image.pixels) {
        ASSERT_GE(c, 0);
        ASSERT_LT(c, 128);
    }
    EXPECT_EQ(getFeatureLen16(t), 28800);
}

TEST_F(LbpImageTest, UnsupportedTypeLeavesItsEntryEmpty) {
    std::vector<FilterDesc> descs = attributeGenderFilterDescription;
    ASSERT_EQ(descs.size(), 1u);
    FilterDesc other = descs[0];
    other.type = 1;
    descs.insert(descs.begin(), other);
    ByteImageBuf crop;
    crop.resize(32, 32);
    std::vector<Transformer16> t;
    testing::internal::CaptureStdout();
    ASSERT_EQ(filterImageByDescription16(crop, descs, t), ZEVA_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "only filter type=0 (LBP) is supported with filterImageByDescription16\n");
    ASSERT_EQ(t.size(), 2u);
    EXPECT_TRUE(t[0].image.pixels.empty());
    // The type-1 entry stays in the list with an empty image and adds nothing to the feature
    // length. The LBP entry is int(32 x 0.61268944) + 30 = 49 wide.
    EXPECT_EQ(t[1].image.width, int(32 * 0.61268944f) + 30);
    EXPECT_EQ(getFeatureLen16(t), 28800);
}

}  // namespace
