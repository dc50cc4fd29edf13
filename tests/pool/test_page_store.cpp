// The library's own pages: blocks of every size whole and aligned, a freed
// block serving the next one of any size it holds, kept pages going back
// when idle or over the budget, empty regions unmapped, and blocks handed
// out never overlapping, on one thread or many.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "pool/page_memory.h"
#include "pool/page_store.h"

namespace {

constexpr size_t kKiB = size_t(1) << 10, kMiB = size_t(1) << 20;

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

class PageStore : public ::testing::Test {
protected:
    void SetUp() override { page_store::release_kept(); }
    void TearDown() override { page_store::release_kept(); }
};

TEST_F(PageStore, BlocksOfEverySizeAreWholePagesAlignedAndWritable) {
    for (size_t bytes : {size_t(0), size_t(1), size_t(4095), 128 * kKiB + 1, 2 * kMiB - 1, 2 * kMiB, 10 * kMiB + 123}) {
        SCOPED_TRACE(bytes);
        const page_store::Block b = page_store::take(bytes);
        ASSERT_NE(b.p, nullptr);
        EXPECT_TRUE(b.fresh);
        EXPECT_GE(b.room, std::max<size_t>(bytes, 1));
        EXPECT_EQ(b.room % 4096, 0u);
        EXPECT_EQ(address(b.p) % (bytes >= 2 * kMiB ? 2 * kMiB : 4096), 0u);
        EXPECT_EQ(page_store::room(b.p), b.room);
        std::memset(b.p, 0x5A, b.room);
        EXPECT_TRUE(page_store::give(b.p));
        EXPECT_FALSE(page_store::give(b.p)) << "given back twice";
        page_store::release_kept();
    }
}

TEST_F(PageStore, AFreedBlockServesTheNextOfAnySizeItHolds) {
    const page_store::Block whole = page_store::take(kMiB);
    ASSERT_NE(whole.p, nullptr);
    std::memset(whole.p, 1, whole.room);
    ASSERT_TRUE(page_store::give(whole.p));
    EXPECT_EQ(page_store::usage().kept, kMiB);

    // Smaller ones are split off its front, its pages still in place.
    const page_store::Block a = page_store::take(300 * kKiB);
    const page_store::Block b = page_store::take(600 * kKiB);
    EXPECT_EQ(a.p, whole.p);
    EXPECT_EQ(address(b.p), address(whole.p) + a.room);
    EXPECT_FALSE(a.fresh);
    EXPECT_FALSE(b.fresh);
    EXPECT_EQ(static_cast<unsigned char*>(b.p)[0], 1);  // contents left over
    // Given back, the pieces join again and serve the whole size.
    page_store::give(b.p);
    page_store::give(a.p);
    EXPECT_EQ(page_store::usage().kept_stretches, 1u);
    const page_store::Block again = page_store::take(kMiB);
    EXPECT_EQ(again.p, whole.p);
    EXPECT_FALSE(again.fresh);
    // A larger one is fresh.
    const page_store::Block larger = page_store::take(kMiB + 4096);
    EXPECT_TRUE(larger.fresh);
    page_store::give(again.p);
    page_store::give(larger.p);
}

TEST_F(PageStore, IdlePagesGoBackAndEmptyRegionsAreUnmapped) {
    const size_t regionsBefore = page_store::usage().regions;
    for (size_t bytes : {300 * kKiB, 6 * kMiB}) {
        SCOPED_TRACE(bytes);
        const page_store::Block b = page_store::take(bytes);
        ASSERT_NE(b.p, nullptr);
        std::memset(b.p, 0xAB, bytes);
        page_store::give(b.p);
        const auto now = page_store::Clock::now();
        page_store::release_idle(now);
        EXPECT_EQ(page_store::usage().kept, b.room);  // given back just now
        EXPECT_NE(page_store::idle_due.load(), 0);
        page_store::release_idle(now + page_store::kIdleRelease + std::chrono::milliseconds(1));
        EXPECT_EQ(page_store::usage().kept, 0u);
        EXPECT_EQ(page_store::idle_due.load(), 0);
        EXPECT_LE(page_store::usage().regions, regionsBefore);
        // Pages handed back start from zero again.
        const page_store::Block fresh = page_store::take(bytes);
        ASSERT_NE(fresh.p, nullptr);
        EXPECT_TRUE(fresh.fresh);
        const auto* bytesOf = static_cast<const unsigned char*>(fresh.p);
        for (size_t i = 0; i < bytes; i += 4093) ASSERT_EQ(bytesOf[i], 0) << i;
        page_store::give(fresh.p);
        page_store::release_kept();
    }
}

TEST_F(PageStore, KeepsNoMoreThanItsBudgetGivingBackTheLongestUnused) {
    const size_t block = 40 * kMiB, count = page_store::kMaxKeptBytes / block + 2;
    std::vector<void*> blocks;
    for (size_t i = 0; i < count; ++i) {
        blocks.push_back(page_store::take(block).p);
        ASSERT_NE(blocks.back(), nullptr);
        static_cast<char*>(blocks.back())[0] = 1;
    }
    for (void* p : blocks) page_store::give(p);
    const page_store::Usage u = page_store::usage();
    EXPECT_EQ(u.kept, page_store::kMaxKeptBytes);  // of the oldest, only what it takes went back
    // The newest are still kept: the next block is one of the last two
    // given back (joined into one stretch, it is split off its front).
    const page_store::Block next = page_store::take(block);
    EXPECT_FALSE(next.fresh);
    EXPECT_TRUE(next.p == blocks[count - 1] || next.p == blocks[count - 2]);
    page_store::give(next.p);
}

TEST_F(PageStore, ForeignPointersAreRefused) {
    std::vector<unsigned char> heap(3 * 4096);
    void* aligned = reinterpret_cast<void*>((address(heap.data()) + 4095) & ~uintptr_t(4095));
    EXPECT_FALSE(page_store::give(aligned));
    EXPECT_FALSE(page_store::give(nullptr));
    EXPECT_EQ(page_store::room(aligned), 0u);
    const page_store::Block b = page_store::take(200 * kKiB);
    EXPECT_FALSE(page_store::give(static_cast<char*>(b.p) + 4096)) << "inside a block";
    EXPECT_TRUE(page_store::give(b.p));
}

// Random blocks taken and given back, checked against what is handed out:
// no two ever overlap, and the store's count of bytes handed out is theirs.
TEST_F(PageStore, BlocksHandedOutNeverOverlap) {
    std::mt19937 random(7);
    std::uniform_int_distribution<size_t> size(1, 5 * kMiB);
    std::map<uintptr_t, size_t> live;  // start -> room
    const size_t before = page_store::usage().handed_out;
    size_t liveBytes = 0;
    for (int step = 0; step < 3000; ++step) {
        if (live.size() < 40 && (live.empty() || random() % 5 < 3)) {
            const page_store::Block b = page_store::take(size(random) >> (random() % 6));
            ASSERT_NE(b.p, nullptr);
            const uintptr_t at = address(b.p);
            const auto next = live.lower_bound(at);
            ASSERT_TRUE(next == live.end() || at + b.room <= next->first) << "overlaps the next block";
            ASSERT_TRUE(next == live.begin() || std::prev(next)->first + std::prev(next)->second <= at)
                << "overlaps the previous block";
            static_cast<unsigned char*>(b.p)[0] = static_cast<unsigned char*>(b.p)[b.room - 1] = 1;
            live.emplace(at, b.room);
            liveBytes += b.room;
        } else {
            auto it = live.begin();
            std::advance(it, std::ptrdiff_t(random() % live.size()));
            ASSERT_TRUE(page_store::give(reinterpret_cast<void*>(it->first)));
            liveBytes -= it->second;
            live.erase(it);
        }
        ASSERT_EQ(page_store::usage().handed_out, before + liveBytes) << "step " << step;
        if (step % 500 == 499) page_store::release_idle(page_store::Clock::now() + page_store::kIdleRelease);
    }
    for (const auto& block : live) page_store::give(reinterpret_cast<void*>(block.first));
    EXPECT_EQ(page_store::usage().handed_out, before);
}

// Threads that take and give back blocks at once each find their own bytes
// untouched by the others.
TEST_F(PageStore, ThreadsTakeAndGiveBackAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &failures] {
            std::mt19937 random{unsigned(t)};
            for (int i = 0; i < 200; ++i) {
                const size_t bytes = 4096 + random() % (3 * kMiB);
                const page_store::Block b = page_store::take(bytes);
                if (!b.p) {
                    failures.fetch_add(1);
                    return;
                }
                const unsigned char mark = static_cast<unsigned char>(t * 50 + i % 50 + 1);
                std::memset(b.p, mark, bytes);
                std::this_thread::yield();
                const auto* bytesOf = static_cast<const unsigned char*>(b.p);
                for (size_t at = 0; at < bytes; at += 997)
                    if (bytesOf[at] != mark) failures.fetch_add(1);
                page_store::give(b.p);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(page_store::usage().kept, page_store::kMaxKeptBytes);
}

}  // namespace
