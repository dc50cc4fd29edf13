// Large buffers: a freed buffer serves the next picture it holds, reused
// storage handed out as zeroed is zero, pointers the store did not hand out
// go to free, and a child of fork() may use the store.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "host/host_children.h"
#include "pool/large_buffers.h"
#include "pool/page_memory.h"
#include "pool/page_store.h"

#if HOST_CHILDREN_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr size_t kMiB = size_t(1) << 20;

class LargeBuffers : public ::testing::Test {
protected:
    void SetUp() override { page_store::release_kept(); }
    void TearDown() override { page_store::release_kept(); }
};

}  // namespace

// A freed buffer serves the next picture of any size it holds, of whole
// huge pages from 2 MiB on and of whole pages below.
TEST_F(LargeBuffers, AFreedBufferServesTheNextPictureItHolds) {
    const page_store::IdleHold hold;  // a freed buffer stays kept for the next
    for (size_t bytes : {10 * kMiB, 700 * size_t(1024)}) {
        SCOPED_TRACE(bytes);
        if (!large_buffers::mapped(bytes)) continue;  // malloc's under AddressSanitizer
        void* p = large_buffers::allocate(bytes);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (bytes >= 2 * kMiB ? 2 * kMiB : 4096), 0u);
        std::memset(p, 1, bytes);
        large_buffers::release(p);
        void* smaller = large_buffers::allocate(bytes / 3);
        EXPECT_EQ(smaller, p);
        large_buffers::release(smaller);
        void* again = large_buffers::allocate(bytes - 4096);
        EXPECT_EQ(again, p);
        large_buffers::release(again);
        page_store::release_kept();
    }
}

TEST_F(LargeBuffers, ReusedStorageAskedForZeroedIsZero) {
    const page_store::IdleHold hold;  // reused, not fresh pages that are zero anyway
    for (size_t bytes : {6 * kMiB + 123, size_t(300) << 10}) {
        SCOPED_TRACE(bytes);
        auto* p = static_cast<unsigned char*>(large_buffers::allocate(bytes));
        ASSERT_NE(p, nullptr);
        std::memset(p, 0xAB, bytes);
        large_buffers::release(p);
        auto* q = static_cast<unsigned char*>(large_buffers::allocate_zeroed(bytes - 1000));
        ASSERT_NE(q, nullptr);
        if (large_buffers::mapped(bytes)) {
            EXPECT_EQ(q, p) << "reused";
        }
        for (size_t i = 0; i < bytes - 1000; i += 4093) ASSERT_EQ(q[i], 0) << i;
        EXPECT_EQ(q[bytes - 1001], 0);
        large_buffers::release(q);
    }
}

#if HOST_CHILDREN_ADDRESS_SANITIZER
// Under AddressSanitizer a buffer of any size is exactly its bytes: the
// byte past it is out of bounds, and so is the whole buffer once given
// back. A buffer shrunk to fewer bytes is out of bounds past those.
TEST_F(LargeBuffers, BuffersAreExactlyTheirBytesUnderAddressSanitizer) {
    for (bool zeroed : {false, true})
        for (size_t bytes : {page_memory::kOwnPagesFrom + 12, 3 * kMiB + 5, 10 * kMiB + 1}) {
            SCOPED_TRACE(testing::Message() << bytes << " bytes" << (zeroed ? ", zeroed" : ""));
            auto* p = static_cast<unsigned char*>(zeroed ? large_buffers::allocate_zeroed(bytes)
                                                         : large_buffers::allocate(bytes));
            ASSERT_NE(p, nullptr);
            EXPECT_FALSE(__asan_address_is_poisoned(p + bytes - 1));
            EXPECT_TRUE(__asan_address_is_poisoned(p + bytes));
            const size_t used = bytes - 1001;
            large_buffers::shrink(p, bytes, used);
            EXPECT_FALSE(__asan_address_is_poisoned(p + used - 1));
            EXPECT_TRUE(__asan_address_is_poisoned(p + used));
            large_buffers::release(p);
            EXPECT_TRUE(__asan_address_is_poisoned(p));
        }
}
#endif

TEST_F(LargeBuffers, SmallAndForeignPointersGoToFree) {
    for (size_t bytes : {size_t(0), size_t(1), size_t(100), page_memory::kOwnPagesFrom - 1}) {
        auto* p = static_cast<unsigned char*>(large_buffers::allocate_zeroed(bytes));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], 0);
        large_buffers::release(p);
    }
    // Aligned as the store's own buffers are, but from the C library.
    void* foreign = std::aligned_alloc(2 * kMiB, 2 * kMiB);
    ASSERT_NE(foreign, nullptr);
    large_buffers::release(foreign);
    large_buffers::release(nullptr);
    EXPECT_EQ(page_store::usage().kept, 0u);
}

TEST_F(LargeBuffers, ThreadsAllocateAndReleaseAtOnce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 20; ++i) {
                const size_t bytes = (2 + size_t((t + i) % 3)) * kMiB;
                auto* p = static_cast<unsigned char*>(large_buffers::allocate_zeroed(bytes));
                ASSERT_NE(p, nullptr);
                ASSERT_EQ(p[bytes - 1], 0);
                std::memset(p, t + 1, bytes);
                large_buffers::release(p);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_LE(page_store::usage().kept, page_store::kMaxKeptBytes);
}

// A child of fork() may use the store even when another thread of the
// parent was inside it at the fork.
TEST_F(LargeBuffers, AChildOfForkUsesTheStore) {
    // There the buffers are malloc's, and clang 14's allocator holds no lock
    // across fork: a child may wait for ever on one the busy thread held.
    if (host_children::kAddressSanitizer) GTEST_SKIP() << "under AddressSanitizer no buffer comes from the store";
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load()) large_buffers::release(large_buffers::allocate(2 * kMiB));
    });
    for (int i = 0; i < 20; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // (a deadlock holds the test until ctest's timeout)
            void* p = large_buffers::allocate_zeroed(4 * kMiB);
            large_buffers::release(p);
            _exit(p != nullptr ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i << " status " << status;
    }
    stop = true;
    busy.join();
}
