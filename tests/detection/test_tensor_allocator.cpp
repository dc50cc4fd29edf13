// The tensor allocator around its size thresholds (malloc's blocks, the
// page store's, whole huge pages): every byte is writable, a freed block of
// the store's serves the next map, storage made ready ahead of a pass is
// kept by the store, and under AddressSanitizer every block is exactly its
// bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "detection/tensor_allocator.h"
#include "host/host_children.h"
#include "pool/page_memory.h"
#include "pool/page_store.h"

#if HOST_CHILDREN_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace {

class TensorMemory : public ::testing::Test {
protected:
    void SetUp() override { page_store::release_kept(); }  // blocks other tests left
    void TearDown() override { page_store::release_kept(); }
};

TEST_F(TensorMemory, BlocksOfEverySizeClassAreWholeAndReused) {
    const size_t sizes[] = {1, 4095, (128 << 10) - 1, 128 << 10, (1 << 20) - 1, 1 << 20, (3 << 20) + 5};
    const page_store::IdleHold hold;  // a block released stays kept for the next
    for (size_t bytes : sizes) {
        SCOPED_TRACE(bytes);
        auto* p = static_cast<unsigned char*>(tensor_memory::allocate(bytes));
        ASSERT_NE(p, nullptr);
        if (!page_memory::kMallocOnly && bytes >= tensor_memory::kLargeBlockBytes) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page_memory::kHugePage, 0u) << "whole huge pages";
        }
        std::memset(p, 0xA5, bytes);
        EXPECT_EQ(p[0], 0xA5);
        EXPECT_EQ(p[bytes - 1], 0xA5);
        tensor_memory::release(p, bytes);
        if (page_memory::own_pages(bytes)) {
            // Kept by the page store for the next map: not fresh.
            const size_t fresh = tensor_memory::fresh_blocks();
            void* again = tensor_memory::allocate(bytes);
            EXPECT_EQ(tensor_memory::fresh_blocks(), fresh);
            tensor_memory::release(again, bytes);
        }
    }
}

// Storage made ready ahead of a pass is kept by the page store, where a
// pass's maps find it without fresh blocks, and goes back with the store's
// other kept pages; sizes below the store's are left out.
TEST_F(TensorMemory, PreparedStorageIsKeptByThePageStore) {
    if (page_memory::kMallocOnly) GTEST_SKIP() << "no page store under AddressSanitizer";
    const size_t sizes[] = {(3 << 20) + 5, 1 << 20, 300 << 10, 100 << 10};  // 4 MiB, 2 MiB, 300 KiB; the last is malloc's
    // What earlier tests of the process still hold (a thread's scratch).
    const size_t handedOutBefore = page_store::usage().handed_out;
    {
        const page_store::IdleHold hold;  // kept until the pass, however long it takes to come
        tensor_memory::prepare(sizes, 4);
        const page_store::Usage ready = page_store::usage();
        EXPECT_EQ(ready.handed_out, handedOutBefore);
        EXPECT_EQ(ready.kept, (size_t(6) << 20) + (300 << 10));
        EXPECT_EQ(ready.kept, tensor_memory::store_bytes(sizes, 4));
        tensor_memory::prepare(sizes, 4);  // served by what is kept
        EXPECT_EQ(page_store::usage().kept, ready.kept);

        const size_t fresh = tensor_memory::fresh_blocks();
        void* blocks[3];
        for (size_t i = 0; i < 3; ++i) {
            blocks[i] = tensor_memory::allocate(sizes[i]);
            std::memset(blocks[i], 0xA5, sizes[i]);
        }
        EXPECT_EQ(tensor_memory::fresh_blocks(), fresh);
        for (size_t i = 0; i < 3; ++i) tensor_memory::release(blocks[i], sizes[i]);
    }
    page_store::release_idle(page_store::Clock::now() + page_store::idle_release());
    EXPECT_EQ(page_store::usage().kept, 0u);
}

// A map's pages are the page store's like any block's: once idle they go
// back at the store's next take or give (a host of the C++ families alone
// calls nothing else), and a take the system has no other room for gets
// them (held idle, they can go no other way).
TEST_F(TensorMemory, AMapsPagesGoBackAsAnyBlocksDo) {
    if (host_children::kSanitizerBuild) GTEST_SKIP() << "the sanitizers' shadow memory counts against the limit";
    constexpr size_t kMiB = size_t(1) << 20;
    const size_t small = 256 << 10;
    void* block = page_store::take(small).p;  // the host's, reused all along
    void* map = tensor_memory::allocate(4 * kMiB);
    std::memset(map, 1, 4 * kMiB);
    page_store::Clock::time_point idleFrom;
    {
        const page_store::IdleHold hold;
        tensor_memory::release(map, 4 * kMiB);
        idleFrom = page_store::Clock::now();
        page_store::give(block);
        EXPECT_EQ(page_store::usage().kept, 4 * kMiB + small);
    }
    // The host goes on with its own block until the map has been idle for
    // the time, then takes it once more: the map's pages go back then, if
    // not before.
    do {
        page_store::give(page_store::take(small).p);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (page_store::Clock::now() - idleFrom < page_store::idle_release());
    block = page_store::take(small).p;
    EXPECT_EQ(page_store::usage().kept, 0u) << "the map's pages stayed";
    page_store::give(block);

    const int status = host_children::InChildUnder(RLIMIT_AS, host_children::StatusBytes("VmSize") + 320 * kMiB, [] {
        const page_store::IdleHold hold;
        void* p = tensor_memory::allocate(40 * kMiB);
        static_cast<char*>(p)[0] = 1;
        tensor_memory::release(p, 40 * kMiB);
        return page_store::take(300 * kMiB).p ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "a take with no room did not get the map's pages";
}

#if HOST_CHILDREN_ADDRESS_SANITIZER
// A map's byte past its end is out of bounds, and the whole map once it is
// released: an overrun in a kernel, or a use after release, is reported.
TEST_F(TensorMemory, MapsAreExactlyTheirBytesUnderAddressSanitizer) {
    for (size_t bytes : {size_t(5000), (size_t(1) << 20) + 3, (size_t(3) << 20) + 5}) {
        SCOPED_TRACE(bytes);
        auto* p = static_cast<unsigned char*>(tensor_memory::allocate(bytes));
        EXPECT_FALSE(__asan_address_is_poisoned(p + bytes - 1));
        EXPECT_TRUE(__asan_address_is_poisoned(p + bytes));
        tensor_memory::release(p, bytes);
        EXPECT_TRUE(__asan_address_is_poisoned(p));
        EXPECT_TRUE(__asan_address_is_poisoned(p + bytes - 1));
    }
}
#endif

}  // namespace
