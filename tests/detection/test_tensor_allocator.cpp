// The tensor allocator around its size thresholds (plain, pre-faulted,
// huge-page blocks): every byte is writable, and a freed large block is
// handed out again for the same size.
#include <gtest/gtest.h>

#include <cstring>

#include "detection/tensor_allocator.h"

namespace {

TEST(TensorMemory, BlocksOfEverySizeClassAreWholeAndReused) {
    const size_t sizes[] = {1,       4095,         (64 << 10) - 1, 64 << 10, (64 << 10) + 4097, (1 << 20) - 1,
                            1 << 20, (3 << 20) + 5};
    tensor_memory::release_kept();  // blocks other tests left
    for (size_t bytes : sizes) {
        auto* p = static_cast<unsigned char*>(tensor_memory::allocate(bytes));
        ASSERT_NE(p, nullptr) << bytes;
        std::memset(p, 0xA5, bytes);
        EXPECT_EQ(p[0], 0xA5);
        EXPECT_EQ(p[bytes - 1], 0xA5);
        tensor_memory::release(p, bytes);
        if (bytes >= (1 << 20)) {
            // Kept for the next pass: the same block comes back.
            void* again = tensor_memory::allocate(bytes);
            EXPECT_EQ(again, p) << bytes;
            tensor_memory::release(again, bytes);
        }
    }
    tensor_memory::release_kept();
}

// Blocks made ready ahead of a pass: once per size (a second call finds
// them kept), small sizes left out, and handed out by allocate().
TEST(TensorMemory, PreparedBlocksAreKeptOnceAndHandedOut) {
    tensor_memory::release_kept();
    const size_t sizes[] = {(3 << 20) + 5, 1 << 20, 100 << 10};  // a 4 MB and a 2 MB block; the last is small
    tensor_memory::prepare(sizes, 3);
    EXPECT_EQ(tensor_memory::kept_bytes(), size_t(6) << 20);
    tensor_memory::prepare(sizes, 3);
    EXPECT_EQ(tensor_memory::kept_bytes(), size_t(6) << 20);
    auto* p = static_cast<unsigned char*>(tensor_memory::allocate(sizes[0]));
    EXPECT_EQ(tensor_memory::kept_bytes(), size_t(2) << 20);
    std::memset(p, 0xA5, sizes[0]);
    EXPECT_EQ(p[sizes[0] - 1], 0xA5);
    tensor_memory::release(p, sizes[0]);
    tensor_memory::release_kept();
    EXPECT_EQ(tensor_memory::kept_bytes(), 0u);
}

}  // namespace
