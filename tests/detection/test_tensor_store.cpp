// Storage reserved in the tensor store ahead of a pass: served without
// fresh blocks, and not reserved twice.
#include <gtest/gtest.h>

#include "detection/tensor_allocator.h"
#include "detection/tensor_store.h"
#include "pool/page_store.h"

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

// What the detector keeps between passes (its maps here, its large blocks
// in the tensor allocator) goes back to the system with the library's
// other kept pages once unused for page_store::kIdleRelease, straight from
// the lists: none of it stays kept in the page store after that either.
TEST(TensorStore, KeptStorageGoesBackWithTheKeptPages) {
    tensor_store::clear();
    page_store::release_kept();
    tensor_store::Values map = tensor_store::take(100000);
    void* block = tensor_memory::allocate(size_t(3) << 20);
    const auto given = page_store::Clock::now();
    tensor_store::give(map);
    tensor_memory::release(block, size_t(3) << 20);
    ASSERT_FALSE(tensor_store::holds_nothing());
    ASSERT_NE(page_store::idle_due.load(), 0);

    page_store::release_idle(given);  // not yet due
    EXPECT_FALSE(tensor_store::holds_nothing());
    page_store::release_idle(page_store::Clock::now() + page_store::kIdleRelease);
    EXPECT_TRUE(tensor_store::holds_nothing());
    EXPECT_EQ(tensor_memory::kept_bytes(), 0u);
    EXPECT_EQ(page_store::usage().kept, 0u);
    EXPECT_EQ(page_store::idle_due.load(), 0);
}
