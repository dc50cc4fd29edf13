/*
 * Checks the plain network types: flat weight offsets, the two addressings of a Tensor3 with its
 * copy, moves and ReLU, and ImageBuff, whose width, height and stride references must bind to the
 * buffer's own fields after every copy and move.
 */
#include <gtest/gtest.h>

#include <utility>

#include "detection/cnn_types.h"

namespace {

TEST(CnnTypes, WeightIndexOfBothNetworks) {
    CNN_Weights det{3, 3, 24, 2, 1, "d", nullptr, nullptr, 1};
    EXPECT_EQ(CNN_Weights::detector_index(det, 1, 2, 0, 5), 365);
    CNN_Weights rec{3, 3, 48, 2, 1, "r", nullptr, nullptr, 0};
    EXPECT_EQ(CNN_Weights::recognition_index(rec, 1, 5, 2, 0), 483);
}

TEST(CnnTypes, TensorAddressingCopyAndMove) {
    Tensor3 planar(2, 3, 2, 0, {3, 2});
    Tensor3 inter(2, 3, 2, 1, {3, 2});
    ASSERT_EQ(planar.data.size(), 12u);
    // Planar layout 0 counts channel, then row, then column: channel 1, column 2, row 1 of a
    // 3-wide, 2-high tensor is (1*2+1)*3+2 = 11.
    EXPECT_EQ(planar.index(1, 2, 1), size_t((1 * 2 + 1) * 3 + 2));
    // Interleaved layout 1 puts the channels innermost, so the same element is (1*3+2)*2+1, also
    // 11.
    EXPECT_EQ(inter.index(1, 2, 1), size_t((1 * 3 + 2) * 2 + 1));
    planar.at(1, 2, 1) = -3.f;

    Tensor3 copy(planar);
    copy.at(1, 2, 1) = 7.f;
    EXPECT_EQ(planar.at(1, 2, 1), -3.f);  // deep copy

    Tensor3 target(1, 1, 1, 1, {1, 1});
    target = std::move(planar);
    EXPECT_EQ(target.depth, 2);
    EXPECT_EQ(target.width, 3);
    EXPECT_EQ(target.layout, 0);
    EXPECT_EQ(target.valid.x, 3);
    EXPECT_EQ(target.at(1, 2, 1), -3.f);

    Tensor3& self = target;
    target = std::move(self);
    EXPECT_EQ(target.data.size(), 12u);  // self-move keeps the values

    ReLU(target);
    EXPECT_EQ(target.at(1, 2, 1), 0.f);
    Tensor3 empty;
    ReLU(empty);
    EXPECT_TRUE(empty.data.empty());
}

TEST(CnnTypes, ImageBuffReferencesFollowTheirOwnBuffer) {
    ImageBuff<unsigned char, 3> a(4, 2);
    // Stride is width times channels: 4 * 3 = 12 bytes.
    EXPECT_EQ(a.stride, 12);
    a.row(1)[0] = 9;

    ImageBuff<unsigned char, 3> b(a);
    EXPECT_EQ(&b.width, &b.width_);
    // Changing the copy's field leaves the source's width at 4, so the copy's reference points at
    // its own storage.
    b.width_ = 5;
    EXPECT_EQ(a.width, 4);
    EXPECT_EQ(b.row(1)[0], 9);

    ImageBuff<unsigned char, 3> c(std::move(b));
    EXPECT_EQ(&c.stride, &c.stride_);
    EXPECT_EQ(c.width, 5);
    EXPECT_EQ(b.width, 0);

    ImageBuff<unsigned char, 3> d;
    d = a;
    EXPECT_EQ(&d.height, &d.height_);
    EXPECT_EQ(d.height, 2);
    d = std::move(c);
    EXPECT_EQ(d.width, 5);
    ImageBuff<unsigned char, 3>& self = d;
    d = std::move(self);
    EXPECT_EQ(d.width, 5);
    // Four by two pixels of three bytes give 24; changing width_ never touched the pixels, which
    // came through every copy and move.
    EXPECT_EQ(d.pixels.size(), 24u);
}

}  // namespace
