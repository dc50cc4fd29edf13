// Storage reserved in the tensor store ahead of a pass: served without
// fresh blocks, and not reserved twice.
#include <gtest/gtest.h>

#include "detection/tensor_allocator.h"
#include "detection/tensor_store.h"

namespace {

TEST(TensorStore, ReservedStorageIsHandedOutAndNotReservedTwice) {
    tensor_store::clear();
    // Two maps of 100,000 floats, one of 30,000 and one too small to keep.
    const size_t floats[] = {100000, 30000, 100000, 1000};
    tensor_store::reserve(floats, 4);
    EXPECT_FALSE(tensor_store::holds_nothing());
    const size_t fresh = tensor_memory::fresh_blocks();
    tensor_store::reserve(floats, 4);  // served by what is kept already
    EXPECT_EQ(tensor_memory::fresh_blocks(), fresh);

    tensor_store::Values a = tensor_store::take(100000), b = tensor_store::take_for_overwrite(100000),
                         c = tensor_store::take(30000);
    EXPECT_EQ(tensor_memory::fresh_blocks(), fresh);
    EXPECT_EQ(a[99999], 0.f);
    EXPECT_EQ(c[29999], 0.f);
    tensor_store::Values d = tensor_store::take(30000);  // only one was reserved
    EXPECT_EQ(tensor_memory::fresh_blocks(), fresh + 1);
    for (tensor_store::Values* v : {&a, &b, &c, &d}) tensor_store::give(*v);
    tensor_store::clear();
    EXPECT_TRUE(tensor_store::holds_nothing());
}

}  // namespace
