// The network's maps: one handed back is kept by the page store and serves
// the next without fresh pages, and a zero-filled map is zero whatever the
// kept storage held.
#include <gtest/gtest.h>

#include <cmath>

#include "detection/tensor_allocator.h"
#include "detection/tensor_store.h"
#include "pool/page_memory.h"
#include "pool/page_store.h"

namespace {

TEST(TensorStore, AMapHandedBackServesTheNext) {
    page_store::release_kept();
    const page_store::IdleHold hold;  // the map handed back stays kept for the next
    const size_t floats = 100000;  // 400 KB: the page store's
    tensor_store::Values junk = tensor_store::take_for_overwrite(floats);
    for (float& v : junk) v = NAN;
    tensor_store::give(junk);
    EXPECT_EQ(junk.capacity(), 0u);

    const size_t fresh = tensor_memory::fresh_blocks();
    tensor_store::Values zeros = tensor_store::take(floats);
    ASSERT_EQ(zeros.size(), floats);
    for (size_t i = 0; i < floats; i += 997) ASSERT_EQ(zeros[i], 0.f) << i;
    EXPECT_EQ(zeros[floats - 1], 0.f);
    if (!page_memory::kMallocOnly) {
        EXPECT_EQ(tensor_memory::fresh_blocks(), fresh);
    }
    tensor_store::give(zeros);
    page_store::release_kept();
}

}  // namespace
