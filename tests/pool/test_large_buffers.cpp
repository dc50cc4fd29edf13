// The store of large buffers: a freed buffer serves the next request of
// about its size, reused storage handed out as zeroed is zero, the store
// keeps a bounded number of buffers and hands idle ones back, and pointers
// it did not hand out go to free.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "pool/large_buffers.h"
#include "pool/page_memory.h"

namespace {

constexpr size_t kMiB = size_t(1) << 20;

class LargeBuffers : public ::testing::Test {
protected:
    void SetUp() override { large_buffers::release_kept(); }
    void TearDown() override { large_buffers::release_kept(); }
};

}  // namespace

TEST_F(LargeBuffers, AFreedBufferServesTheNextRequestOfAboutItsSize) {
    void* p = large_buffers::allocate(10 * kMiB);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2 * kMiB), 0u);
    std::memset(p, 1, 10 * kMiB);
    large_buffers::release(p);
    EXPECT_EQ(large_buffers::kept_buffers(), 1u);

    // Much smaller: a new buffer, the kept one stays.
    void* small = large_buffers::allocate(4 * kMiB);
    EXPECT_NE(small, p);
    EXPECT_EQ(large_buffers::kept_buffers(), 1u);
    // Slightly smaller: the kept one.
    void* again = large_buffers::allocate(10 * kMiB - 100000);
    EXPECT_EQ(again, p);
    EXPECT_EQ(large_buffers::kept_buffers(), 0u);
    large_buffers::release(again);
    large_buffers::release(small);
    EXPECT_EQ(large_buffers::kept_buffers(), 2u);
}

TEST_F(LargeBuffers, ReusedStorageAskedForZeroedIsZero) {
    const size_t bytes = 6 * kMiB + 123;
    auto* p = static_cast<unsigned char*>(large_buffers::allocate(bytes));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, bytes);
    large_buffers::release(p);
    auto* q = static_cast<unsigned char*>(large_buffers::allocate_zeroed(bytes));
    ASSERT_EQ(q, p);
    for (size_t i = 0; i < bytes; i += 4093) ASSERT_EQ(q[i], 0) << i;
    EXPECT_EQ(q[bytes - 1], 0);
    large_buffers::release(q);
}

TEST_F(LargeBuffers, KeepsAtMostTheBoundHandingBackTheOldest) {
    std::vector<void*> held;
    for (size_t i = 0; i < large_buffers::kMaxKeptBuffers + 3; ++i) {
        held.push_back(large_buffers::allocate(2 * kMiB));
        ASSERT_NE(held.back(), nullptr);
    }
    for (void* p : held) large_buffers::release(p);
    EXPECT_EQ(large_buffers::kept_buffers(), large_buffers::kMaxKeptBuffers);
    EXPECT_EQ(large_buffers::kept_bytes(), large_buffers::kMaxKeptBuffers * 2 * kMiB);
    // The newest are kept: the next request gets one of them, never one of
    // the three oldest, which went back to the system.
    void* p = large_buffers::allocate(2 * kMiB);
    for (size_t i = 0; i < 3; ++i) EXPECT_NE(p, held[i]);
    large_buffers::release(p);
}

TEST_F(LargeBuffers, IdleBuffersGoBackToTheSystem) {
    large_buffers::release(large_buffers::allocate(3 * kMiB));
    const auto now = std::chrono::steady_clock::now();
    large_buffers::release_idle(now);
    EXPECT_EQ(large_buffers::kept_buffers(), 1u);  // released just now
    large_buffers::release_idle(now + large_buffers::kIdleRelease + std::chrono::milliseconds(1));
    EXPECT_EQ(large_buffers::kept_buffers(), 0u);
    EXPECT_EQ(large_buffers::kept_bytes(), 0u);
}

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
    EXPECT_EQ(large_buffers::kept_buffers(), 0u);
}

// Below a huge page, a buffer has whole pages of its own (malloc would keep
// it in its heap after the free), kept and reused like the larger ones.
TEST_F(LargeBuffers, MediumBuffersArePagesOfTheirOwn) {
    if (!page_memory::own_pages(page_memory::kOwnPagesFrom)) GTEST_SKIP() << "malloc only under AddressSanitizer";
    for (size_t bytes : {page_memory::kOwnPagesFrom + 4096, size_t(700) << 10, 2 * kMiB - 1}) {
        SCOPED_TRACE(bytes);
        auto* p = static_cast<unsigned char*>(large_buffers::allocate_zeroed(bytes));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
        EXPECT_EQ(p[bytes - 1], 0);
        std::memset(p, 7, bytes);
        large_buffers::release(p);
        EXPECT_EQ(large_buffers::kept_buffers(), 1u);
        auto* q = static_cast<unsigned char*>(large_buffers::allocate_zeroed(bytes - 100));
        EXPECT_EQ(q, p);
        EXPECT_EQ(q[bytes - 101], 0);
        large_buffers::release(q);
        large_buffers::release_kept();
    }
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
    EXPECT_LE(large_buffers::kept_buffers(), large_buffers::kMaxKeptBuffers);
}

// A child of fork() may use the store even when another thread of the
// parent was inside it at the fork.
TEST_F(LargeBuffers, AChildOfForkUsesTheStore) {
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load()) large_buffers::release(large_buffers::allocate(2 * kMiB));
    });
    for (int i = 0; i < 20; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(10);  // a deadlock ends the child with a signal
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
