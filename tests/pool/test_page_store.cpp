// The library's own pages: blocks of every size whole and aligned, a freed
// block serving the next one of any size it holds, kept pages going back
// when idle (whatever is reused beside them) or over the budget, empty
// regions unmapped, thousands of kept blocks going back a share a call,
// pages the system refuses to take back (mlockall) not tried again at every
// call, a take that finds no room giving back the free parts of the
// regions and mapping a region of the block's own size, no more writable
// than the budget beyond the blocks handed out under strict overcommit or
// a data limit (holes only while mapping slots are spare), and blocks
// handed out never overlapping, on one thread or many.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "host/host_children.h"
#include "pool/page_memory.h"
#include "pool/page_store.h"

namespace {

constexpr size_t kKiB = size_t(1) << 10, kMiB = size_t(1) << 20;

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The sanitizers' shadow memory counts against address-space and data limits.
constexpr bool kSanitizers = host_children::kSanitizerBuild;

using host_children::InChildUnder;
using host_children::StatusBytes;

// What the next calls do after one that left the rest of its work due at
// once (each call gives back one share): the number of calls until nothing
// is due, 1000 if that never comes.
int ReleaseWhatIsDue() {
    int calls = 0;
    for (page_store::Clock::time_point now; calls < 1000 && page_store::idle_is_due(now); ++calls)
        page_store::release_idle(now);
    return calls;
}

// A call at `at`, and the calls after it until nothing more is due by
// then: their number, 1000 if that never comes.
int ReleaseDueBy(page_store::Clock::time_point at) {
    int calls = 1;
    page_store::release_idle(at);
    for (int64_t due; calls < 1000 && (due = page_store::idle_due.load()) != 0 && due <= at.time_since_epoch().count();
         ++calls)
        page_store::release_idle(at);
    return calls;
}

// Holds the thread that gives back the pages at `at` right before its
// system call, with the store's lock released, until opened; and sees a
// thread begin to wait for it.
class HeldGiveBack {
public:
    explicit HeldGiveBack(const void* at) {
        entered_ = open_ = waited_ = false;
        watched_ = address(at);
        page_store::set_give_back_hook(&hook);
    }
    ~HeldGiveBack() {
        open();
        page_store::set_give_back_hook(nullptr);
    }
    HeldGiveBack(const HeldGiveBack&) = delete;
    HeldGiveBack& operator=(const HeldGiveBack&) = delete;

    void wait_entered() const {
        while (!entered_) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Until a thread waits for the held give-back, or `done`; whether one
    // waits.
    bool waited_for_unless(const std::atomic<bool>& done) const {
        while (!waited_ && !done) std::this_thread::sleep_for(std::chrono::microseconds(200));
        return waited_;
    }
    void open() { open_ = true; }

private:
    static void hook(uintptr_t at, size_t) {
        if (at == 0) waited_ = true;
        if (at != watched_) return;
        entered_ = true;
        while (!open_) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    static inline std::atomic<uintptr_t> watched_{0};
    static inline std::atomic<bool> entered_{false}, open_{false}, waited_{false};
};

// The system's limit on mappings, for a test that fills the slots below it
// with mappings of its own; 0 when unknown or too many to fill here.
long MapCountToFill() {
    const long limit = host_children::ReadNumber("/proc/sys/vm/max_map_count");
    return limit > 0 && limit <= 300000 ? limit : 0;
}

// A test's status from a child that locked its memory (mlockall), as
// real-time and audio hosts do; 10 when the system refused the lock.
template <class Body>
int InLockedChild(Body body) {
    return host_children::InChild([&] { return mlockall(MCL_CURRENT | MCL_FUTURE) != 0 ? 10 : body(); });
}

class PageStore : public ::testing::Test {
protected:
    void SetUp() override { page_store::release_kept(); }
    void TearDown() override {
        page_store::assume_strict_overcommit(false);
        page_store::release_kept();
    }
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
    const page_store::IdleHold hold;  // what is given back stays kept for the takes after it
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
    // Given back, the pieces (and the rest of the block) serve the whole
    // size together, their pages in place.
    page_store::give(b.p);
    page_store::give(a.p);
    EXPECT_EQ(page_store::usage().kept_stretches, 3u) << "kept blocks keep their own ages";
    const page_store::Block again = page_store::take(kMiB);
    EXPECT_EQ(again.p, whole.p);
    EXPECT_FALSE(again.fresh);
    // A larger one is fresh.
    const page_store::Block larger = page_store::take(kMiB + 4096);
    EXPECT_TRUE(larger.fresh);
    page_store::give(again.p);
    page_store::give(larger.p);
}

// A block of plain pages comes from the kept block its thread gave back
// last, its pages still in the core's caches, where that holds it and not
// much more; not from the smallest kept block that holds it.
TEST_F(PageStore, ABlockComesFromTheOneItsThreadGaveBackLast) {
    const page_store::IdleHold hold;
    const page_store::Block small = page_store::take(256 * kKiB), between = page_store::take(256 * kKiB);
    const page_store::Block last = page_store::take(512 * kKiB);
    ASSERT_TRUE(small.p && between.p && last.p);
    page_store::give(small.p);
    page_store::give(last.p);
    const page_store::Block next = page_store::take(200 * kKiB);
    EXPECT_EQ(next.p, last.p);
    EXPECT_FALSE(next.fresh);
    // Another thread's last block is not this one's.
    page_store::give(next.p);
    std::thread([&small] { page_store::give(page_store::take(small.room).p); }).join();
    const page_store::Block again = page_store::take(200 * kKiB);
    EXPECT_EQ(again.p, last.p);
    for (void* p : {again.p, between.p}) page_store::give(p);
}

// A test that checks what stays kept holds the idle give-back: nothing
// goes back for its age, at any call or time, until the hold ends; the
// budget still holds meanwhile.
TEST_F(PageStore, AnIdleHoldKeepsPagesUntilItEnds) {
    const page_store::Block b = page_store::take(300 * kKiB);
    ASSERT_NE(b.p, nullptr);
    std::memset(b.p, 1, b.room);
    const auto later = page_store::Clock::now() + std::chrono::hours(1);
    {
        page_store::IdleHold hold;
        page_store::give(b.p);
        page_store::release_idle(later);
        EXPECT_EQ(page_store::usage().kept, b.room);
        EXPECT_EQ(page_store::idle_due.load(), 0) << "nothing due while held";
        {
            page_store::IdleHold nested;
        }
        page_store::release_idle(later);
        EXPECT_EQ(page_store::usage().kept, b.room) << "held while one hold lives";
        const size_t block = 40 * kMiB;
        std::vector<void*> blocks;
        for (size_t i = 0; i < page_store::kMaxKeptBytes / block + 2; ++i) {
            blocks.push_back(page_store::take(block).p);
            ASSERT_NE(blocks.back(), nullptr);
            static_cast<char*>(blocks.back())[0] = 1;
        }
        for (void* p : blocks) page_store::give(p);
        ReleaseWhatIsDue();  // the budget's share a call, the rest due at once
        EXPECT_LE(page_store::usage().kept, page_store::kMaxKeptBytes) << "the budget holds";
    }
    EXPECT_NE(page_store::idle_due.load(), 0) << "due again once the hold ended";
    ReleaseDueBy(later);
    EXPECT_EQ(page_store::usage().kept, 0u);
}

TEST_F(PageStore, IdlePagesGoBackAndEmptyRegionsAreUnmapped) {
    const size_t regionsBefore = page_store::usage().regions;
    for (size_t bytes : {300 * kKiB, 6 * kMiB}) {
        SCOPED_TRACE(bytes);
        const page_store::Block b = page_store::take(bytes);
        ASSERT_NE(b.p, nullptr);
        std::memset(b.p, 0xAB, bytes);
        // The times handed to the store decide, not how long the calls took.
        const auto before = page_store::Clock::now();
        page_store::give(b.p);
        const auto after = page_store::Clock::now();
        page_store::release_idle(before + page_store::idle_release() - std::chrono::nanoseconds(1));
        EXPECT_EQ(page_store::usage().kept, b.room) << "not idle yet";
        EXPECT_NE(page_store::idle_due.load(), 0);
        page_store::release_idle(after + page_store::idle_release());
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

// A host that frees a large picture and goes on with smaller ones carved
// from its front: the part never reused goes back on time, as each kept
// block keeps its own age, and kept blocks side by side still serve a
// block together.
TEST_F(PageStore, KeptPagesGoBackOnTimeWhateverIsReusedBesideThem) {
    // The ages are compared by a clock handed to the store; the takes and
    // gives run under a hold, however long they take.
    const page_store::Block large = page_store::take(64 * kMiB);
    const page_store::Block a = page_store::take(512 * kKiB), b = page_store::take(512 * kKiB);
    ASSERT_TRUE(large.p && a.p && b.p);
    ASSERT_EQ(address(b.p), address(a.p) + a.room);
    std::memset(large.p, 1, large.room);
    std::memset(a.p, 2, a.room);
    std::memset(b.p, 3, b.room);
    page_store::Block small, both;
    page_store::Clock::time_point smallGiven;
    {
        const page_store::IdleHold hold;
        page_store::give(large.p);
        page_store::give(a.p);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the clock moves on

        small = page_store::take(4 * kMiB);
        EXPECT_EQ(small.p, large.p);
        EXPECT_FALSE(small.fresh);
        smallGiven = page_store::Clock::now();
        page_store::give(small.p);
        page_store::give(b.p);
        EXPECT_EQ(page_store::usage().kept_stretches, 4u) << "kept apart";

        // b and a (in that order) together, pages in place.
        both = page_store::take(a.room + b.room);
        EXPECT_EQ(both.p, a.p);
        EXPECT_FALSE(both.fresh);
        EXPECT_EQ(static_cast<unsigned char*>(both.p)[a.room], 3);
        page_store::give(both.p);
    }
    // Once the large picture has been idle for its time, its unused rest goes
    // back; what was used since stays (the clock just short of that time
    // after that use).
    ReleaseDueBy(smallGiven + page_store::idle_release() - std::chrono::nanoseconds(1));
    EXPECT_EQ(page_store::usage().kept, small.room + both.room);
    const page_store::IdleHold hold;
    const page_store::Block again = page_store::take(4 * kMiB);
    EXPECT_EQ(again.p, small.p);
    EXPECT_FALSE(again.fresh);
    page_store::give(again.p);
}

TEST_F(PageStore, KeepsNoMoreThanItsBudgetGivingBackTheLongestUnused) {
    const page_store::IdleHold hold;  // only the budget gives pages back
    const size_t block = 40 * kMiB, count = page_store::kMaxKeptBytes / block + 2;
    std::vector<void*> blocks;
    for (size_t i = 0; i < count; ++i) {
        blocks.push_back(page_store::take(block).p);
        ASSERT_NE(blocks.back(), nullptr);
        static_cast<char*>(blocks.back())[0] = 1;
    }
    for (void* p : blocks) page_store::give(p);
    // A share a call (the bytes of huge pages counted in full where the
    // system gave none), the rest due at once, down to a sixteenth under
    // the budget however many calls that takes.
    ReleaseWhatIsDue();
    const page_store::Usage u = page_store::usage();
    EXPECT_EQ(u.kept, page_store::kKeptAfterGivingBack);  // of the oldest, only what it takes went back
    // The newest are still kept whole: the next block is one of them.
    const page_store::Block next = page_store::take(block);
    EXPECT_FALSE(next.fresh);
    EXPECT_NE(std::find(blocks.begin() + 2, blocks.end(), next.p), blocks.end());
    page_store::give(next.p);

    // Where the system gives no huge pages, their bytes count in full: the
    // way down takes calls of a share each, and still ends a sixteenth
    // under the budget (not at it, once a call finds no more than that).
    const int status = host_children::InChild([&] {
        if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) return 99;
        page_store::release_kept();  // the parent's kept blocks, which the system gave huge pages
        std::vector<void*> plain;
        for (size_t i = 0; i < count; ++i) {
            plain.push_back(page_store::take(block).p);
            if (!plain.back()) return 1;
            static_cast<char*>(plain.back())[0] = 1;
        }
        for (void* p : plain) page_store::give(p);
        ReleaseWhatIsDue();
        return page_store::usage().kept == page_store::kKeptAfterGivingBack ? 0 : 2;
    });
    if (status == 99) GTEST_SKIP() << "the system refused to turn huge pages off for a process";
    EXPECT_EQ(status, 0) << "1: blocks, 2: not a sixteenth under the budget";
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

// A take that finds no room for its block (here the address space left)
// gives back every kept page, unmaps the regions left empty and tries
// again: a picture freed never makes a later one fail where the heap would
// have held it. One that fails all the same leaves no empty region mapped.
TEST_F(PageStore, ATakeWithNoRoomGivesBackWhatIsKeptAndTriesAgain) {
    if (kSanitizers) GTEST_SKIP() << "the sanitizers' shadow memory counts against the address-space limit";
    const size_t limit = StatusBytes("VmSize") + 700 * kMiB;
    const int status = InChildUnder(RLIMIT_AS, limit, [] {
        const page_store::IdleHold hold;  // only the take with no room gives back what is kept
        const page_store::Block first = page_store::take(400 * kMiB);
        if (!first.p) return 1;
        static_cast<char*>(first.p)[0] = 1;
        page_store::give(first.p);  // 256 MiB stay kept, the region mapped
        const page_store::Block second = page_store::take(500 * kMiB);
        if (!second.p) return 2;
        static_cast<char*>(second.p)[second.room - 1] = 1;
        page_store::give(second.p);
        if (page_store::take(size_t(8) << 30).p) return 3;  // beyond any room
        if (page_store::usage().regions != 0) return 4;
        return 0;
    });
    EXPECT_EQ(status, 0) << "1: first block, 2: second block after the first was freed, 3: a block beyond the limit, "
                            "4: regions left after a failed take";
}

// Pictures made and freed in turn under an address-space limit that holds
// what malloc would need (each picture mapped on its own, nothing more):
// every one is made, however the freed ones lie among those still held,
// as a take with no room gives back the free parts of the regions and then
// maps a region of the picture's own size.
TEST_F(PageStore, UnderAnAddressSpaceLimitWhatTheHeapHoldsIsMade) {
    if (kSanitizers) GTEST_SKIP() << "the sanitizers' shadow memory counts against the address-space limit";
    struct Step {
        char what;  // 'm': make a w x h RGB picture; 'f': free the picture made at step w
        int w, h;
    };
    const std::vector<std::vector<Step>> sequences = {
        {{'m', 8000, 8700}, {'m', 3000, 4600}, {'f', 0, 0}, {'m', 9000, 8900}},
        {{'m', 6000, 6000},
         {'m', 2000, 2000},
         {'m', 6000, 6000},
         {'m', 2000, 2000},
         {'f', 0, 0},
         {'f', 2, 0},
         {'m', 9000, 9000},
         {'m', 1500, 1500},
         {'f', 6, 0},
         {'m', 7000, 7000}},
    };
    for (size_t n = 0; n < sequences.size(); ++n) {
        const std::vector<Step>& steps = sequences[n];
        auto bytes = [](const Step& m) { return page_memory::huge_rounded(size_t(m.w) * size_t(m.h) * 3); };
        size_t live = 0, peak = 0;
        for (const Step& step : steps) {
            live = step.what == 'm' ? live + bytes(step) : live - bytes(steps[size_t(step.w)]);
            peak = std::max(peak, live);
        }
        const int status = InChildUnder(RLIMIT_AS, StatusBytes("VmSize") + peak + 32 * kMiB, [&] {
            const page_store::IdleHold hold;  // only a take with no room gives back what is kept
            std::vector<void*> made(steps.size(), nullptr);
            for (size_t i = 0; i < steps.size(); ++i) {
                if (steps[i].what == 'f') {
                    if (!page_store::give(made[size_t(steps[i].w)])) return int(i) + 1;
                    continue;
                }
                const page_store::Block b = page_store::take(size_t(steps[i].w) * size_t(steps[i].h) * 3);
                if (!b.p) return int(i) + 1;
                static_cast<char*>(b.p)[0] = static_cast<char*>(b.p)[b.room - 1] = 1;
                made[i] = b.p;
            }
            return 0;
        });
        EXPECT_EQ(status, 0) << "sequence " << n << ": the step that failed, from 1";
    }
}

// A take that finds no room makes holes inside the regions (one mapping
// each) only while the process keeps more than kSlotsToSpare mapping slots
// below the system's limit, as every other path does: the host's own
// mappings still have room afterwards.
TEST_F(PageStore, ATakeWithNoRoomLeavesTheHostItsLastMappingSlots) {
    if (kSanitizers) GTEST_SKIP() << "the sanitizers map memory of their own";
    const long limit = MapCountToFill();
    if (limit == 0) GTEST_SKIP() << "vm.max_map_count is not known, or too many to fill here";
    page_store::assume_strict_overcommit(true);
    // A data limit whose eighth holds the free stretches below: the gives
    // make no hole.
    const int status = InChildUnder(RLIMIT_DATA, StatusBytes("VmData") + 1200 * kMiB, [&] {
        // Under the budget idle pages go back unmapped: held, none makes a
        // hole before the host's mappings come.
        const page_store::IdleHold hold;
        // 2,000 blocks, every other given back: 1,000 free stretches inside
        // the regions, within the budget.
        std::vector<void*> blocks;
        for (int i = 0; i < 2000; ++i) {
            blocks.push_back(page_store::take(128 * kKiB).p);
            if (!blocks.back()) return 1;
            static_cast<char*>(blocks.back())[0] = 1;
        }
        for (size_t i = 1; i < blocks.size(); i += 2) page_store::give(blocks[i]);
        const host_children::HostMappings hosts(limit - host_children::Mappings() - page_store::kSlotsToSpare - 100);
        if (!hosts.made()) return 2;
        if (page_store::take(size_t(4) << 30).p) return 3;  // beyond the data limit
        if (limit - host_children::Mappings() < page_store::kSlotsToSpare) return 4;
        const host_children::HostMappings more(page_store::kSlotsToSpare - 50);
        return more.made() ? 0 : 5;
    });
    EXPECT_EQ(status, 0) << "1: blocks, 2: the host's mappings, 3: a block beyond the limit, 4: slots left after the "
                            "take, 5: the host's next mappings";
}

// The system joins regions it maps side by side into one mapping, as it
// joins any neighbours alike: a free stretch at a region's end or start,
// next to another region's pages, splits that mapping when it is unmapped,
// as a hole does. Here everything free given back at once (the free end of
// each region filled with blocks held) still leaves the host its last
// kSlotsToSpare slots.
TEST_F(PageStore, RegionsSideBySideLeaveTheHostItsLastMappingSlots) {
    if (kSanitizers) GTEST_SKIP() << "the sanitizers map memory of their own";
    const long limit = MapCountToFill();
    if (limit == 0) GTEST_SKIP() << "vm.max_map_count is not known, or too many to fill here";
    const int status = InChildUnder(RLIMIT_AS, StatusBytes("VmSize") + 2048 * kMiB, [&] {
        // Eight regions of plain pages (64 MiB each) full of blocks held,
        // 128 KiB free at the end of each, and a ninth begun.
        const size_t regions = page_store::usage().regions;
        std::vector<void*> blocks;
        while (page_store::usage().regions < regions + 9) {
            blocks.push_back(page_store::take(2 * kMiB - 4 * kKiB).p);
            if (!blocks.back()) return 1;
        }
        const host_children::HostMappings hosts(limit - host_children::Mappings() - page_store::kSlotsToSpare - 2);
        if (!hosts.made()) return 2;
        page_store::release_kept();
        if (limit - host_children::Mappings() < page_store::kSlotsToSpare) return 3;
        for (void* p : blocks) page_store::give(p);
        return 0;
    });
    EXPECT_EQ(status, 0) << "1: blocks, 2: the host's mappings, 3: slots left after everything free went back";
}

// Once mapping slots are spare again, the store holds to its budget at the
// next give: a shortage of slots does not leave it over budget for long.
TEST_F(PageStore, UnderStrictOvercommitTheBudgetHoldsOnceSlotsAreSpareAgain) {
    if (kSanitizers) GTEST_SKIP() << "the sanitizers map memory of their own";
    const long limit = MapCountToFill();
    if (limit == 0) GTEST_SKIP() << "vm.max_map_count is not known, or too many to fill here";
    // In a child: the store counts the mappings anew there, at its first
    // need (in this process it may trust a count an earlier test had it
    // read, with slots spare, less than a second ago).
    const int status = host_children::InChild([&] {
        page_store::assume_strict_overcommit(true);
        std::vector<void*> blocks;
        for (int i = 0; i < 600; ++i) {
            blocks.push_back(page_store::take(kMiB).p);
            if (!blocks.back()) return 1;
        }
        {
            const host_children::HostMappings hosts(limit - host_children::Mappings() - page_store::kSlotsToSpare +
                                                    100);
            if (!hosts.made()) return 2;
            for (size_t i = 0; i < blocks.size(); ++i)
                if (i % 3 != 0) page_store::give(blocks[i]);  // holes only: no slot to spare for them
            const page_store::Usage u = page_store::usage();
            if (u.writable - u.handed_out <= page_store::kMaxKeptBytes) return 3;
            // Counted again, still short: a give tries once, then waits for
            // slots rather than trying at every call.
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            page_store::give(page_store::take(kMiB).p);
            if (ReleaseWhatIsDue() >= 100) return 4;
            if (page_store::usage().kept > page_store::kMaxKeptBytes) return 5;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the count is read again
        page_store::give(page_store::take(kMiB).p);
        ReleaseWhatIsDue();  // a give does a share of the work, the calls after it the rest
        const page_store::Usage u = page_store::usage();
        return u.writable - u.handed_out <= page_store::kMaxKeptBytes ? 0 : 6;
    });
    EXPECT_EQ(status, 0) << "1: blocks, 2: the host's mappings, 3: within the budget (the holes were made after all), "
                            "4: tried again at every call with no slot spare, 5: kept beyond the budget, 6: over "
                            "the budget once slots were spare again";
}

// Free stretches between blocks held whose pages went back already can
// only go with their address space, a hole each. Under a writable budget
// with no mapping slot to spare, once they are all that is over the
// budget, the calls after a give find nothing due: they are not chosen
// again, a share at a time, at every call of every thread.
TEST_F(PageStore, UnderABudgetHolesWithNoSlotSpareAreNotTriedAtEveryCall) {
    if (kSanitizers) GTEST_SKIP() << "the sanitizers map memory of their own";
    const long limit = MapCountToFill();
    if (limit == 0) GTEST_SKIP() << "vm.max_map_count is not known, or too many to fill here";
    // In a child: the store counts the mappings anew there, at its first need.
    const int status = host_children::InChild([&] {
        // Every other block given back and gone back idle, in place: 300
        // MiB of free stretches inside the regions, more than the budget.
        std::vector<void*> blocks;
        for (int i = 0; i < 600; ++i) {
            blocks.push_back(page_store::take(kMiB).p);
            if (!blocks.back()) return 1;
        }
        for (size_t i = 1; i < blocks.size(); i += 2) page_store::give(blocks[i]);
        const auto later = page_store::Clock::now() + page_store::idle_release();
        for (int calls = 0; page_store::idle_due.load() != 0 && calls < 100; ++calls) page_store::release_idle(later);
        if (page_store::usage().kept != 0) return 2;

        page_store::assume_strict_overcommit(true);
        const host_children::HostMappings hosts(limit - host_children::Mappings() - page_store::kSlotsToSpare + 100);
        if (!hosts.made()) return 3;
        page_store::give(page_store::take(kMiB).p);
        int calls = 0;
        for (page_store::Clock::time_point now; page_store::idle_is_due(now) && calls < 100; ++calls)
            page_store::release_idle(now);
        if (calls == 100) return 4;
        const page_store::Usage u = page_store::usage();
        return u.writable - u.handed_out > page_store::kMaxKeptBytes ? 0 : 5;
    });
    EXPECT_EQ(status, 0) << "1: blocks, 2: kept after going back idle, 3: the host's mappings, 4: due at once after "
                            "each of 100 calls, 5: within the budget (the holes were made after all)";
}

// While no slot is spare for the holes over the budget, a block given back
// at the end of its region (no hole, no slot) still goes back at once
// under a writable budget: the store does not wait for the slots to be
// counted again, nor for the block to be idle, while a host's data limit
// or the system's commit charge counts its pages.
TEST_F(PageStore, UnderABudgetWithNoSlotSpareTheEndsOfTheRegionsStillGoBack) {
    if (kSanitizers) GTEST_SKIP() << "the sanitizers map memory of their own";
    const long limit = MapCountToFill();
    if (limit == 0) GTEST_SKIP() << "vm.max_map_count is not known, or too many to fill here";
    // With none to spare, and with none left at all (the host took the
    // last ones): unmapping at the end of a mapping needs none.
    for (const bool noneLeft : {false, true}) {
        SCOPED_TRACE(noneLeft ? "no slot left" : "no slot spare");
        // In a child: the store counts the mappings anew there, at its first need.
        const int status = host_children::InChild([&] {
            page_store::assume_strict_overcommit(true);
            std::vector<void*> blocks;
            for (int i = 0; i < 500; ++i) {
                blocks.push_back(page_store::take(kMiB).p);
                if (!blocks.back()) return 1;
            }
            const page_store::Block large = page_store::take(60 * kMiB);  // a region of huge pages, its end
            if (!large.p) return 1;
            const host_children::HostMappings hosts(limit - host_children::Mappings() - page_store::kSlotsToSpare +
                                                    100);
            if (!hosts.made()) return 2;
            std::vector<void*> last;  // a page each, until the system refuses one more
            last.reserve(2048);
            for (void* p; noneLeft && (p = mmap(nullptr, 4096, last.size() % 2 ? PROT_READ : PROT_NONE,
                                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) != MAP_FAILED;)
                last.push_back(p);
            // Two blocks of every three given back: holes only, over the budget.
            for (size_t i = 0; i < blocks.size(); ++i)
                if (i % 3 != 0) page_store::give(blocks[i]);
            page_store::Usage u = page_store::usage();
            const size_t before = u.writable - u.handed_out;
            if (before <= page_store::kMaxKeptBytes) return 3;
            page_store::give(large.p);  // (a share a call: the rest due at once)
            ReleaseWhatIsDue();
            u = page_store::usage();
            for (void* p : last) munmap(p, 4096);
            return u.writable - u.handed_out <= before ? 0 : 4;
        });
        EXPECT_EQ(status, 0) << "1: blocks, 2: the host's mappings, 3: within the budget (the holes were made "
                                "after all), 4: the large block stayed writable";
    }
}

// A kept block of a larger kind serves a smaller block of huge pages: a
// host that frees a picture larger than a huge region (256 MiB) and loads
// one of 100 MiB takes no fresh pages.
TEST_F(PageStore, KeptBlocksOfALargerKindServeSmallerOnes) {
    const page_store::IdleHold hold;
    const page_store::Block large = page_store::take(300 * kMiB);
    ASSERT_NE(large.p, nullptr);
    static_cast<char*>(large.p)[0] = 1;
    page_store::give(large.p);
    const page_store::Block smaller = page_store::take(100 * kMiB);
    EXPECT_GE(address(smaller.p), address(large.p));
    EXPECT_LE(address(smaller.p) + smaller.room, address(large.p) + large.room);
    EXPECT_FALSE(smaller.fresh);
    EXPECT_EQ(page_store::usage().regions, 1u);
    page_store::give(smaller.p);
}

// A region may be mapped in a hole of another (here a region of a block's
// own size, made in the hole that two freed blocks left when a take found
// no room). Kept blocks side by side across the two never serve one block
// together, and once everything is given back nothing of either stays.
TEST_F(PageStore, ARegionInAnothersHoleKeepsItsOwnBlocks) {
    if (kSanitizers) GTEST_SKIP() << "the sanitizers' shadow memory counts against the address-space limit";
    const int status = InChildUnder(RLIMIT_AS, StatusBytes("VmSize") + 256 * kMiB, [] {
        const page_store::Block a1 = page_store::take(400 * kKiB), x1 = page_store::take(600 * kKiB),
                                x2 = page_store::take(600 * kKiB), a2 = page_store::take(400 * kKiB);
        if (!a1.p || !x1.p || !x2.p || !a2.p) return 1;
        std::vector<void*> fill;  // the rest of the region
        for (const size_t regions = page_store::usage().regions;;) {
            const page_store::Block b = page_store::take(4 * kKiB);
            if (!b.p) return 2;
            if (page_store::usage().regions != regions) {
                page_store::give(b.p);
                break;
            }
            fill.push_back(b.p);
        }
        page_store::release_kept();  // the region the last take made goes
        const rlimit tight{StatusBytes("VmSize") + kMiB, StatusBytes("VmSize") + kMiB};
        if (setrlimit(RLIMIT_AS, &tight) != 0) return 3;
        page_store::give(x2.p);
        page_store::release_idle(page_store::Clock::now() + page_store::idle_release());
        const page_store::IdleHold hold;  // what is given back from here on stays kept
        page_store::give(x1.p);
        const page_store::Block own = page_store::take(1200 * kKiB);  // no room: the free parts go, then its own region
        if (!own.p) return 4;
        page_store::give(a1.p);
        page_store::give(own.p);
        page_store::give(a2.p);
        const page_store::Block across = page_store::take(1700 * kKiB);
        if (!across.p) return 5;
        std::memset(across.p, 1, across.room);
        page_store::give(across.p);
        for (void* p : fill) page_store::give(p);
        page_store::release_kept();
        const page_store::Usage u = page_store::usage();
        return u.regions == 0 && u.writable == 0 ? 0 : 6;
    });
    EXPECT_EQ(status, 0) << "1-2: blocks, 3: the limit, 4: the block with no room, 5: the block after, 6: "
                            "regions or writable bytes left";
}

// Under strict overcommit the system charges every writable page until it
// is made inaccessible again: after a burst with blocks still held at its
// end and in its middle, no more than the budget stays writable beyond
// them (the store's count and the process's own), the held blocks keep
// their bytes, and a host's data limit (which counts the same pages) has
// room for the host's own memory.
// Under a budget, the free blocks side by side that end a region go back
// together: one system call for the run, not one for each block.
TEST_F(PageStore, UnderABudgetTheFreeBlocksEndingARegionGoBackInOneCall) {
    page_store::assume_strict_overcommit(true);
    const page_store::IdleHold hold;  // only the budget gives pages back
    const size_t block = 8 * kMiB;
    std::vector<void*> blocks;  // 32 fill a huge region, 4 start the next
    for (int i = 0; i < 36; ++i) {
        blocks.push_back(page_store::take(block).p);
        ASSERT_NE(blocks.back(), nullptr);
    }
    ASSERT_EQ(address(blocks[34]), address(blocks[33]) + block);
    ASSERT_EQ(address(blocks[35]), address(blocks[34]) + block);
    for (int i : {33, 34}) page_store::give(blocks[i]);
    for (int i = 0; i < 30; ++i) page_store::give(blocks[i]);
    const page_store::Usage u = page_store::usage();
    ASSERT_EQ(u.writable - u.handed_out, page_store::kMaxKeptBytes) << "the budget, not beyond it";
    static std::atomic<int> calls;
    static std::atomic<uintptr_t> at;
    static std::atomic<size_t> bytes;
    calls = 0;
    page_store::set_give_back_hook([](uintptr_t a, size_t b) {
        ++calls;
        at = a;
        bytes = b;
    });
    // 24 MiB beyond a sixteenth under the budget: the region's last three
    // blocks, or the back part of them a share holds (the region's huge
    // pages count in full until a purge showed the system gave them)
    page_store::give(blocks[35]);
    page_store::set_give_back_hook(nullptr);
    const size_t run = std::min(3 * block, page_store::kShareBytes);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(at.load(), address(blocks[35]) + block - run);
    EXPECT_EQ(bytes.load(), run);
    for (int i : {30, 31, 32}) page_store::give(blocks[i]);
}

TEST_F(PageStore, UnderStrictOvercommitNoMoreThanTheBudgetStaysWritable) {
    page_store::assume_strict_overcommit(true);
    const size_t block = 8 * kMiB, count = 80;  // 640 MiB in three huge regions
    auto burst = [&]() -> int {
        const size_t writableBefore = StatusBytes("VmData");
        std::vector<void*> blocks;
        for (size_t i = 0; i < count; ++i) {
            blocks.push_back(page_store::take(block).p);
            if (!blocks.back()) return 1;
            std::memset(blocks.back(), int(i), 4096);
        }
        // Every fourth held, the last among them: holes of 24 MiB inside
        // the regions, 480 MiB in all.
        for (size_t i = 0; i < count; ++i)
            if (i % 4 != 3) page_store::give(blocks[i]);
        const page_store::Usage u = page_store::usage();
        if (u.writable - u.handed_out > page_store::kMaxKeptBytes) return 2;
        if (!kSanitizers &&
            StatusBytes("VmData") > writableBefore + u.handed_out + page_store::kMaxKeptBytes + 8 * kMiB)
            return 3;
        for (size_t i = 3; i < count; i += 4)
            if (static_cast<unsigned char*>(blocks[i])[4095] != static_cast<unsigned char>(i)) return 4;
        // The host's own 200 MiB fit its data limit beside what is held.
        if (!kSanitizers) {
            void* host = std::malloc(200 * kMiB);
            if (!host) return 5;
            std::memset(host, 1, 200 * kMiB);
            std::free(host);
        }
        // Taken again, the inaccessible stretches are writable once more.
        for (size_t i = 0; i < count; ++i)
            if (i % 4 != 3) {
                blocks[i] = page_store::take(block).p;
                if (!blocks[i]) return 6;
                std::memset(blocks[i], 7, block);
            }
        for (void* p : blocks) page_store::give(p);
        page_store::release_kept();
        return page_store::usage().regions == 0 ? 0 : 7;
    };
    const char* meaning =
        "1: burst, 2: the store's writable bytes, 3: the process's writable bytes, 4: a held block's "
        "bytes, 5: the host's memory, 6: taken again, 7: regions left";
    if (kSanitizers) {
        EXPECT_EQ(burst(), 0) << meaning;
        return;
    }
    const size_t limit = StatusBytes("VmData") + 700 * kMiB;
    EXPECT_EQ(InChildUnder(RLIMIT_DATA, limit, burst), 0) << meaning;
}

// A host that freed thousands of small blocks side by side: each call
// gives back one share (a run of blocks side by side with one system call,
// the longest unused first), the rest is due at once, and a few calls give
// back all of them; meanwhile the budget holds.
TEST_F(PageStore, ThousandsOfKeptBlocksGoBackAShareACall) {
    const size_t block = 136 * kKiB, count = 1800;  // 239 MiB: all kept
    std::vector<void*> blocks;
    for (size_t i = 0; i < count; ++i) {
        blocks.push_back(page_store::take(block).p);
        ASSERT_NE(blocks.back(), nullptr);
        std::memset(blocks.back(), 1, block);
    }
    size_t kept = 0;
    {
        const page_store::IdleHold hold;
        for (size_t i = 0; i < count; i += 2) page_store::give(blocks[i]);
        for (size_t i = 1; i < count; i += 2) page_store::give(blocks[i]);
        kept = page_store::usage().kept;
        EXPECT_EQ(kept, count * block);
    }

    // Calls once all are idle.
    const auto later = page_store::Clock::now() + page_store::idle_release();
    auto dueBy = [](page_store::Clock::time_point t) {
        const int64_t due = page_store::idle_due.load();
        return due != 0 && due <= t.time_since_epoch().count();
    };
    page_store::release_idle(later);
    EXPECT_LT(page_store::usage().kept, kept) << "a share went back";
    EXPECT_GT(page_store::usage().kept, 0u) << "a share at most";
    EXPECT_TRUE(dueBy(later)) << "the rest is due at once";
    int calls = 1;
    for (; dueBy(later) && calls < 100; ++calls) page_store::release_idle(later);
    EXPECT_EQ(page_store::usage().kept, 0u);
    EXPECT_EQ(page_store::idle_due.load(), 0);
    EXPECT_LE(size_t(calls), kept / page_store::kShareBytes + 2) << calls << " calls: runs of blocks side by side go back together";
}

// Regions emptied whose free stretches lie between holes (everything free
// went back while blocks were held, then those were given back and went
// idle): each stretch costs a call to unmap, so they go a share a call too,
// not all of them in the call that finds the regions empty.
TEST_F(PageStore, EmptiedRegionsFullOfHolesGoBackAShareACall) {
    if (kSanitizers) GTEST_SKIP() << "the sanitizers map memory of their own";
    // In a child: the mappings counted are the store's alone.
    const int status = host_children::InChild([] {
        std::vector<void*> blocks;
        for (int i = 0; i < 2000; ++i) {
            blocks.push_back(page_store::take(128 * kKiB).p);
            if (!blocks.back()) return 1;
        }
        for (size_t i = 1; i < blocks.size(); i += 2) page_store::give(blocks[i]);
        page_store::release_kept();  // holes between the blocks held
        {
            const page_store::IdleHold hold;  // all of it left to the calls below
            for (size_t i = 0; i < blocks.size(); i += 2) page_store::give(blocks[i]);
        }
        const auto later = page_store::Clock::now() + page_store::idle_release();
        int calls = 0;
        for (int64_t due;
             (due = page_store::idle_due.load()) != 0 && due <= later.time_since_epoch().count() && calls < 1000;
             ++calls) {
            const long before = host_children::Mappings();
            page_store::release_idle(later);
            if (before - host_children::Mappings() > page_store::kShareCalls + 2) return 2;
        }
        return calls < 1000 && page_store::usage().regions == 0 ? 0 : 3;
    });
    EXPECT_EQ(status, 0) << "1: blocks, 2: a call unmapped more than a share, 3: regions left or due after 1000 calls";
}

// A host that locks its memory (mlockall), as real-time and audio hosts
// do: the system refuses to take kept pages back. They go back with their
// address space where a mapping slot is spare; where none is, they stay
// kept, not tried again at every call (nothing is due), and still serve
// the next blocks.
TEST_F(PageStore, PagesTheSystemKeepsAreNotTriedAgainAtEveryCall) {
    if (kSanitizers) GTEST_SKIP() << "the sanitizers' shadow memory cannot be locked";
    const long limit = MapCountToFill();
    if (limit == 0) GTEST_SKIP() << "vm.max_map_count is not known, or too many to fill here";
    for (const bool slotsSpare : {true, false}) {
        SCOPED_TRACE(slotsSpare ? "slots spare" : "no slot spare");
        const int status = InLockedChild([&] {
            // Blocks inside a region, every other one given back.
            std::vector<void*> blocks;
            for (int i = 0; i < 9; ++i) blocks.push_back(page_store::take(256 * kKiB).p);
            if (std::count(blocks.begin(), blocks.end(), nullptr) != 0) return 1;
            const host_children::HostMappings hosts(
                slotsSpare ? 0 : limit - host_children::Mappings() - page_store::kSlotsToSpare);
            if (!hosts.made()) return 2;
            for (int i = 1; i < 9; i += 2) page_store::give(blocks[i]);
            page_store::release_idle(page_store::Clock::now() + page_store::idle_release());
            if (page_store::idle_due.load() != 0) return 3;  // not tried again
            if (page_store::usage().kept != (slotsSpare ? 0 : 4 * 256 * kKiB)) return 4;
            if (!slotsSpare) {
                const page_store::Block again = page_store::take(256 * kKiB);
                if (again.fresh || std::find(blocks.begin(), blocks.end(), again.p) == blocks.end()) return 5;
                page_store::give(again.p);
                if (page_store::idle_due.load() == 0) return 6;  // given back anew, it is tried again
                // Everything going back tries them all again: the host may have unlocked its memory.
                if (munlockall() != 0) return 10;
                page_store::release_kept();
                if (page_store::usage().kept != 0) return 8;
            }
            for (int i = 0; i < 9; i += 2) page_store::give(blocks[i]);
            page_store::release_kept();
            return page_store::usage().regions == 0 ? 0 : 7;
        });
        if (status == 10) GTEST_SKIP() << "mlockall was refused (RLIMIT_MEMLOCK): run as root or raise the limit";
        EXPECT_EQ(status, 0) << "1: blocks, 2: the host's mappings, 3: due again, 4: kept bytes (unmapped where a "
                                "slot is spare), 5: the next block, 6: due after a give, 7: regions left, 8: kept after everything went back, "
                                "the memory unlocked";
    }
}

// Pages the system keeps (mlockall, no mapping slot spare) beyond the
// budget of kept bytes: they cannot go, so they do not make the blocks given
// back since go at once, a refused call at each give; those stay kept for
// their own time.
TEST_F(PageStore, PagesTheSystemKeepsBeyondTheBudgetLeaveTheNextBlocksKept) {
    if (kSanitizers) GTEST_SKIP() << "the sanitizers' shadow memory cannot be locked";
    const long limit = MapCountToFill();
    if (limit == 0) GTEST_SKIP() << "vm.max_map_count is not known, or too many to fill here";
    const int status = InLockedChild([&] {
        // Blocks of 30 MiB between blocks held: holes only, once given back.
        std::vector<void*> held, freed;
        for (int i = 0; i < 11; ++i) {
            held.push_back(page_store::take(2 * kMiB).p);
            freed.push_back(page_store::take(30 * kMiB).p);
        }
        held.push_back(page_store::take(2 * kMiB).p);
        if (std::count(held.begin(), held.end(), nullptr) + std::count(freed.begin(), freed.end(), nullptr) != 0)
            return 1;
        const host_children::HostMappings hosts(limit - host_children::Mappings() - page_store::kSlotsToSpare);
        if (!hosts.made()) return 2;
        for (void* p : freed) page_store::give(p);
        const auto later = page_store::Clock::now() + page_store::idle_release();
        for (int calls = 0; page_store::idle_due.load() != 0 && calls < 100; ++calls) page_store::release_idle(later);
        if (page_store::idle_due.load() != 0 || page_store::usage().kept < page_store::kMaxKeptBytes) return 3;
        // A block taken and given back again is kept, due to go back in time.
        const page_store::Block again = page_store::take(30 * kMiB);
        if (!again.p || again.fresh) return 4;
        page_store::give(again.p);
        if (page_store::idle_due.load() == 0) return 5;
        for (void* p : held) page_store::give(p);
        page_store::release_kept();
        return page_store::usage().regions == 0 ? 0 : 6;
    });
    if (status == 10) GTEST_SKIP() << "mlockall was refused (RLIMIT_MEMLOCK): run as root or raise the limit";
    EXPECT_EQ(status, 0) << "1: blocks, 2: the host's mappings, 3: refused pages kept beyond the budget, 4: the next "
                            "block, 5: given back, it went (or was refused) at once, 6: regions left";
}

// Pages the system will not purge (mlockall) whose address space it then
// will not unmap either (the host took the last mapping slots meanwhile):
// they stay kept, not tried again, rather than purged and unmapped in turn.
TEST_F(PageStore, PagesTheSystemRefusesBothWaysStayKept) {
    if (kSanitizers) GTEST_SKIP() << "the sanitizers' shadow memory cannot be locked";
    static long limit;
    limit = MapCountToFill();
    if (limit == 0) GTEST_SKIP() << "vm.max_map_count is not known, or too many to fill here";
    const int status = InLockedChild([] {
        // The middle block between two held: its address space would make a hole.
        void* blocks[3];
        for (void*& p : blocks)
            if (!(p = page_store::take(256 * kKiB).p)) return 1;
        static uintptr_t watched;
        static int calls;
        watched = address(blocks[1]);
        page_store::set_give_back_hook([](uintptr_t at, size_t) {
            if (at != watched) return;
            // Before the unmap, every slot taken (more asked for than are left).
            if (++calls == 2) new host_children::HostMappings(limit - host_children::Mappings() + 16);
            if (calls > 2) _exit(2);
        });
        page_store::give(blocks[1]);
        page_store::release_idle(page_store::Clock::now() + page_store::kIdleRelease);
        page_store::set_give_back_hook(nullptr);
        if (calls != 2) return 3;
        if (page_store::usage().kept != 256 * kKiB || page_store::idle_due.load() != 0) return 4;
        return 0;
    });
    if (status == 10) GTEST_SKIP() << "mlockall was refused (RLIMIT_MEMLOCK): run as root or raise the limit";
    EXPECT_EQ(status, 0) << "1: blocks, 2: tried again, 3: not purged and then unmapped, 4: not kept, or due";
}

// Pages the system will not purge (mlockall), at a mapping's edge (a
// region's first block), with every mapping slot taken: they go with their
// address space all the same, as unmapping there needs no slot, at an idle
// give-back and at a release of everything alike.
TEST_F(PageStore, PagesTheSystemKeepsAtAMappingsEdgeGoWithNoSlotLeft) {
    if (kSanitizers) GTEST_SKIP() << "the sanitizers' shadow memory cannot be locked";
    const long limit = MapCountToFill();
    if (limit == 0) GTEST_SKIP() << "vm.max_map_count is not known, or too many to fill here";
    for (const bool releaseAll : {false, true}) {
        SCOPED_TRACE(releaseAll ? "release of everything" : "idle give-back");
        const int status = InLockedChild([&] {
            void* blocks[3];
            for (void*& p : blocks)
                if (!(p = page_store::take(256 * kKiB).p)) return 1;
            std::vector<void*> last;  // a page each, until the system refuses one more
            last.reserve(4096);
            const host_children::HostMappings hosts(limit - host_children::Mappings() - 16);
            if (!hosts.made()) return 2;
            for (void* p; (p = mmap(nullptr, 4096, last.size() % 2 ? PROT_READ : PROT_NONE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) != MAP_FAILED;)
                last.push_back(p);
            page_store::give(blocks[0]);
            if (releaseAll)
                page_store::release_kept();
            else
                page_store::release_idle(page_store::Clock::now() + std::chrono::hours(1));
            const size_t kept = page_store::usage().kept;  // (its pages locked: gone only with its address space)
            for (void* p : last) munmap(p, 4096);
            return kept == 0 ? 0 : 3;
        });
        if (status == 10) GTEST_SKIP() << "mlockall was refused (RLIMIT_MEMLOCK): run as root or raise the limit";
        EXPECT_EQ(status, 0) << "1: blocks, 2: the host's mappings, 3: still kept";
    }
}

// Under a data limit (RLIMIT_DATA, as `ulimit -d`) the system counts every
// writable page, present or not: the store holds what stays writable
// beyond the blocks handed out to an eighth of the limit, and a host that
// freed most of its pictures and makes no call since has its room back.
TEST_F(PageStore, UnderADataLimitTheHostKeepsItsRoom) {
    if (kSanitizers) GTEST_SKIP() << "the sanitizers' shadow memory counts against a data limit";
    const size_t limit = StatusBytes("VmData") + 420 * kMiB;
    const int status = InChildUnder(RLIMIT_DATA, limit, [&] {
        const size_t before = StatusBytes("VmData");
        std::vector<void*> pictures;
        for (int i = 0; i < 300; ++i) {
            pictures.push_back(page_store::take(1000 * kKiB).p);
            if (!pictures.back()) return 1;
            std::memset(pictures.back(), 1, 1000 * kKiB);
        }
        for (size_t i = 0; i < pictures.size(); ++i)
            if (i % 10 != 0) page_store::give(pictures[i]);
        const page_store::Usage u = page_store::usage();
        if (u.writable - u.handed_out > limit / 8) return 2;
        if (StatusBytes("VmData") > before + u.handed_out + limit / 8 + 4 * kMiB) return 3;
        void* host = std::malloc(250 * kMiB);
        if (!host) return 4;
        std::memset(host, 1, 250 * kMiB);
        std::free(host);
        return 0;
    });
    EXPECT_EQ(status, 0) << "1: pictures, 2: the store's writable bytes, 3: the process's, 4: the host's malloc";
}

// Under a data limit a free of a block larger than a share gives back what
// it takes past the budget at once, as the heap's free would: the host's
// malloc right after it, with no call of the library's between, succeeds.
TEST_F(PageStore, UnderADataLimitAFreeGivesBackItsOwnBlock) {
    if (kSanitizers) GTEST_SKIP() << "the sanitizers' shadow memory counts against a data limit";
    const size_t limit = StatusBytes("VmData") + 700 * kMiB;
    const int status = InChildUnder(RLIMIT_DATA, limit, [&] {
        for (int i = 0; i < 3; ++i) {
            const page_store::Block b = page_store::take(150 * kMiB);
            if (!b.p) return 1;
            std::memset(b.p, 1, 150 * kMiB);
            page_store::give(b.p);
        }
        const page_store::Usage u = page_store::usage();
        if (u.writable - u.handed_out > limit / 8) return 2;
        void* host = std::malloc(limit - StatusBytes("VmData") - 16 * kMiB);
        if (!host) return 3;
        std::free(host);
        return 0;
    });
    EXPECT_EQ(status, 0) << "1: blocks, 2: the store's writable bytes past the budget, 3: the host's malloc";
}

// Under ThreadSanitizer pages that go back take their shadow with them
// (several times their size): a host that frees large pictures does not
// keep the runtime's memory for them while the region lives on.
TEST_F(PageStore, PagesGoBackWithTheirShadowUnderThreadSanitizer) {
    if (!host_children::kThreadSanitizer) GTEST_SKIP() << "for ThreadSanitizer builds";
    const page_store::Block held = page_store::take(2 * kMiB);  // keeps the region
    const size_t before = host_children::ResidentBytes();
    const page_store::Block large = page_store::take(128 * kMiB);
    ASSERT_TRUE(held.p && large.p);
    std::memset(large.p, 1, large.room);
    page_store::give(large.p);
    ReleaseDueBy(page_store::Clock::now() + page_store::idle_release());
    EXPECT_EQ(page_store::usage().regions, 1u);
    EXPECT_LT(host_children::ResidentBytes(), before + 32 * kMiB);
    page_store::give(held.p);
}

// Random blocks taken and given back, checked against what is handed out:
// no two ever overlap, and the store's count of bytes handed out is theirs;
// also with stretches made inaccessible and writable again (strict
// overcommit).
TEST_F(PageStore, BlocksHandedOutNeverOverlap) {
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict overcommit" : "overcommit");
        page_store::assume_strict_overcommit(strict);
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
            if (step % 500 == 499) page_store::release_idle(page_store::Clock::now() + page_store::idle_release());
        }
        for (const auto& block : live) page_store::give(reinterpret_cast<void*>(block.first));
        EXPECT_EQ(page_store::usage().handed_out, before);
    }
}

// Random takes, gives, idle releases (at times up to minutes on) and
// releases of everything, checked against the blocks handed out: none
// overlaps another, each keeps its bytes while handed out, a fresh one
// is zero, room() knows it and a second give is refused; the store's
// counts are theirs; after each call that leaves work due at once, a
// few calls more find nothing due; under strict overcommit what stays
// writable beyond the blocks comes back within the budget once nothing
// is due; and once all is given back, nothing stays. With mapping slots
// spare and with none (holes only while slots are spare), run in a
// child: the store counts the mappings anew there.
TEST_F(PageStore, RandomCallsKeepTheBlocksAndTheCountsWhole) {
    struct Case {
        const char* name;
        bool slotsSpare;  // else none to spare from the first step on
        int strictFrom;   // the step from which strict overcommit is assumed (-1: never)
    };
    const Case cases[] = {
        {"overcommit, slots spare", true, -1},
        {"strict overcommit, slots spare", true, 0},
        {"overcommit, no slot spare", false, -1},
        {"strict overcommit, no slot spare", false, 0},
        {"overcommit, then strict overcommit, no slot spare", false, 1250},
    };
    const long limit = MapCountToFill();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.slotsSpare && (kSanitizers || limit == 0)) continue;  // as the tests above
        const int status = host_children::InChild([&] {
            page_store::assume_strict_overcommit(false);
            const host_children::HostMappings hosts(
                c.slotsSpare ? 0 : limit - host_children::Mappings() - page_store::kSlotsToSpare + 24);
            if (!hosts.made()) return 1;
            std::mt19937 random(79);
            struct Held {
                size_t room;
                unsigned char mark;
            };
            std::map<uintptr_t, Held> live;
            size_t liveBytes = 0;
            // Some of a block's bytes: its first, its last and two inside
            // (each byte touched costs a huge page in a huge region).
            auto marked = [](const Held& h, unsigned char* p, bool write) {
                bool same = true;
                for (const size_t at : {size_t(0), h.room / 3, h.room / 3 * 2, h.room - 1}) {
                    if (write) p[at] = h.mark;
                    same = same && p[at] == h.mark;
                }
                return same;
            };
            auto size = [&]() -> size_t {
                switch (random() % 8) {
                    case 0: return 128 * kKiB + random() % (64 * kKiB);
                    case 1: return 2 * kMiB * (1 + random() % 4);
                    case 2: return 1 + random() % (12 * kMiB);
                    case 3: return random() % 24 == 0 ? 257 * kMiB + random() % (40 * kMiB) : 1 + random() % kMiB;
                    default: return 1 + random() % (3 * kMiB);
                }
            };
            // (an exit code holds no step: the child tells it)
            auto failed = [](int code, int step) {
                std::fprintf(stderr, "failed at step %d\n", step);
                return code;
            };
            page_store::Clock::time_point now = page_store::Clock::now();
            for (int step = 0; step < 2500; ++step) {
                if (step == c.strictFrom) page_store::assume_strict_overcommit(true);
                now += std::chrono::milliseconds(random() % 300);
                const unsigned what = random() % 100;
                if (what < 45 && live.size() < 120) {
                    const size_t bytes = size();
                    const page_store::Block b = page_store::take(bytes);
                    if (!b.p || b.room < bytes || page_store::room(b.p) != b.room) return failed(2, step);
                    const uintptr_t at = address(b.p);
                    const auto next = live.lower_bound(at);
                    if (next != live.end() && at + b.room > next->first) return failed(3, step);
                    if (next != live.begin() && std::prev(next)->first + std::prev(next)->second.room > at)
                        return failed(3, step);
                    auto* bytesOf = static_cast<unsigned char*>(b.p);
                    if (b.fresh && !marked({b.room, 0}, bytesOf, false)) return failed(4, step);
                    const Held h{b.room, static_cast<unsigned char>(1 + random() % 255)};
                    marked(h, bytesOf, true);
                    live.emplace(at, h);
                    liveBytes += b.room;
                } else if (what < 85 && !live.empty()) {
                    auto it = live.begin();
                    std::advance(it, std::ptrdiff_t(random() % live.size()));
                    auto* p = reinterpret_cast<unsigned char*>(it->first);
                    if (!marked(it->second, p, false)) return failed(5, step);
                    if (!page_store::give(p) || page_store::give(p)) return failed(6, step);
                    liveBytes -= it->second.room;
                    live.erase(it);
                } else if (what < 95) {
                    page_store::release_idle(now);
                } else if (what < 97) {
                    page_store::release_kept();
                    if (page_store::usage().kept != 0) return failed(7, step);
                } else {
                    // The calls after one that left work due at once.
                    int calls = 0;
                    for (int64_t due; (due = page_store::idle_due.load()) != 0 && due <= now.time_since_epoch().count();
                         ++calls) {
                        if (calls == 100) return failed(8, step);
                        page_store::release_idle(now);
                    }
                    const page_store::Usage u = page_store::usage();
                    // (a take may leave the rest of a region's last growth)
                    if (c.slotsSpare && c.strictFrom >= 0 && step >= c.strictFrom &&
                        u.writable - u.handed_out > page_store::kMaxKeptBytes + 16 * kMiB)
                        return failed(9, step);
                }
                const page_store::Usage u = page_store::usage();
                if (u.handed_out != liveBytes || u.writable < u.handed_out + u.kept) return failed(10, step);
            }
            for (const auto& block : live)
                if (!page_store::give(reinterpret_cast<void*>(block.first))) return 11;
            page_store::release_kept();
            const page_store::Usage u = page_store::usage();
            if (u.handed_out != 0 || u.kept != 0) return 12;
            return !c.slotsSpare || (u.regions == 0 && u.writable == 0) ? 0 : 13;
        });
        EXPECT_EQ(status, 0) << "1: the host's mappings; at the step the child told: 2: a take, 3: overlapping "
                                "blocks, 4: a fresh block not zero, 5: a block's bytes, 6: a give, 7: kept after "
                                "release_kept, 8: due at once after 100 calls, 9: over the budget, 10: the counts; "
                                "11-13: all given back at the end (a give, kept or handed-out bytes, regions left)";
    }
}

// Threads that take and give back blocks at once, beside a thread that
// gives back every kept page again and again (its system calls made with
// the store's lock released), each find their own bytes untouched by the
// others.
TEST_F(PageStore, ThreadsTakeAndGiveBackAtOnce) {
    std::atomic<bool> done{false};
    std::thread releasing([&done] {
        for (int n = 0; !done; ++n) {
            if (n % 50 == 49)
                page_store::release_kept();
            else
                page_store::release_idle(page_store::Clock::now() + std::chrono::hours(1));
            std::this_thread::yield();
        }
    });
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
    done = true;
    releasing.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(page_store::usage().kept, page_store::kMaxKeptBytes);
}

// A thread giving pages back holds no other: while its system call is
// under way (held here), other threads take, give back and count blocks,
// and are never handed its block; a release of everything (ZEVA_Finalize;
// a take with no room does the same) waits for it, and finds its pages
// gone too.
TEST_F(PageStore, AThreadGivingPagesBackHoldsNoOtherThread) {
    const page_store::Block a = page_store::take(kMiB);
    ASSERT_NE(a.p, nullptr);
    std::memset(a.p, 1, a.room);
    page_store::give(a.p);
    HeldGiveBack held(a.p);
    std::thread purging([] { page_store::release_idle(page_store::Clock::now() + std::chrono::hours(1)); });
    held.wait_entered();
    const page_store::Block b = page_store::take(a.room);
    ASSERT_NE(b.p, nullptr);
    EXPECT_NE(b.p, a.p) << "a block going back is handed out to no one";
    std::memset(b.p, 2, b.room);
    EXPECT_TRUE(page_store::give(b.p));
    EXPECT_EQ(page_store::usage().kept, b.room) << "what is going back is no longer kept";
    std::atomic<bool> released{false};
    std::thread releasingAll([&released] {
        page_store::release_kept();
        released = true;
    });
    EXPECT_TRUE(held.waited_for_unless(released)) << "the release of everything did not wait";
    held.open();
    purging.join();
    releasingAll.join();
    const page_store::Usage u = page_store::usage();
    EXPECT_EQ(u.kept, 0u);
    EXPECT_EQ(u.regions, 0u) << "the release of everything left the region of the block going back";
}

// A thread that waits for the pages going back (a release of everything,
// a fork; a take with no room alike) waits for those alone, not for those
// the other threads would choose meanwhile: while it waits, their calls
// start no give-back (a block given back and released stays kept), so the
// wait ends once what went before it settles, however busy they keep.
TEST_F(PageStore, AWaitForThePagesGoingBackEndsWhateverTheOtherThreadsGiveBack) {
    for (const bool forking : {false, true}) {
        SCOPED_TRACE(forking ? "a fork" : "a release of everything");
        const page_store::Block a = page_store::take(kMiB), b = page_store::take(kMiB);
        ASSERT_NE(a.p, nullptr);
        ASSERT_NE(b.p, nullptr);
        std::memset(a.p, 1, a.room);
        std::memset(b.p, 2, b.room);
        page_store::give(a.p);
        HeldGiveBack held(a.p);
        std::thread purging([] { page_store::release_idle(page_store::Clock::now() + std::chrono::hours(1)); });
        held.wait_entered();
        std::atomic<bool> ended{false};
        int status = -1;
        std::thread waiting([&] {
            if (forking) {
                status = host_children::InChild([] {
                    page_store::release_kept();
                    return page_store::usage().regions == 0 ? 0 : 1;
                });
            } else {
                page_store::release_kept();
                status = 0;
            }
            ended = true;
        });
        EXPECT_TRUE(held.waited_for_unless(ended)) << "no wait for the give-back under way";
        page_store::give(b.p);
        page_store::release_idle(page_store::Clock::now() + std::chrono::hours(1));
        EXPECT_EQ(page_store::usage().kept, b.room) << "a give-back began while a thread waited for those going";
        held.open();
        purging.join();
        waiting.join();
        EXPECT_EQ(status, 0) << "1: a region left in the child after the release of everything";
        page_store::release_kept();
        EXPECT_EQ(page_store::usage().regions, 0u);
    }
}

// A host that forks while a thread of its own gives pages back: the fork
// waits for that call, and the child finds the store whole, nothing of it
// going back for ever (a release of everything would wait for it): blocks
// taken, given back and released, nothing left.
TEST_F(PageStore, AForkWhileAThreadGivesPagesBackLeavesTheChildAWholeStore) {
    const page_store::Block a = page_store::take(kMiB);
    ASSERT_NE(a.p, nullptr);
    std::memset(a.p, 1, a.room);
    page_store::give(a.p);
    HeldGiveBack held(a.p);
    std::thread purging([] { page_store::release_idle(page_store::Clock::now() + std::chrono::hours(1)); });
    held.wait_entered();
    std::atomic<bool> forked{false};
    int status = -1;
    std::thread forker([&] {
        status = host_children::InChild([&a] {
            if (page_store::usage().kept != 0) return 1;
            const page_store::Block b = page_store::take(a.room);
            if (!b.p) return 2;
            std::memset(b.p, 3, b.room);
            if (!page_store::give(b.p)) return 3;
            page_store::release_kept();
            return page_store::usage().regions == 0 ? 0 : 4;
        });
        forked = true;
    });
    EXPECT_TRUE(held.waited_for_unless(forked)) << "the fork did not wait";
    held.open();
    purging.join();
    forker.join();
    EXPECT_EQ(status, 0) << "1: kept in the child, 2: a take, 3: a give, 4: a region left after the release of "
                            "everything";
}

// A host that exits while a thread of its own gives pages back ends
// cleanly: the release of everything at exit waits for that call.
TEST_F(PageStore, AHostThatExitsWhileAThreadGivesPagesBackEndsCleanly) {
    const int status = host_children::InChild([] {
        const page_store::Block a = page_store::take(kMiB);
        if (!a.p) return 1;
        std::memset(a.p, 1, a.room);
        page_store::give(a.p);
        HeldGiveBack held(a.p);
        std::thread([] { page_store::release_idle(page_store::Clock::now() + std::chrono::hours(1)); }).detach();
        held.wait_entered();
        held.open();
        std::exit(0);
    });
    EXPECT_EQ(status, 0);
}

// A region whose pages went back as fast as huge pages do may hold plain
// ones later (huge pages off for a while, or not granted): a freed block of
// them, counted at an eighth, still goes back a share a call, as the call
// stops once a piece went as slowly as plain pages go.
TEST_F(PageStore, PlainPagesWhereHugeOnesWereGoBackAShareACall) {
    const int status = host_children::InChild([] {
        const auto later = [] { return page_store::Clock::now() + page_store::idle_release(); };
        const page_store::Block held = page_store::take(2 * kMiB);  // keeps the region
        const page_store::Block huge = page_store::take(64 * kMiB);
        if (!held.p || !huge.p) return 1;
        std::memset(huge.p, 1, huge.room);
        page_store::give(huge.p);
        ReleaseDueBy(later());
        if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) return 99;
        const page_store::Block plain = page_store::take(200 * kMiB);
        if (!plain.p) return 1;
        std::memset(plain.p, 2, plain.room);
        if (prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0) != 0) return 99;
        page_store::give(plain.p);
        const auto at = later();
        for (int calls = 0; page_store::usage().kept != 0; ++calls) {
            if (calls == int(200 * kMiB / page_store::kShareBytes) + 2) return 2;
            const size_t before = page_store::usage().kept;
            page_store::release_idle(at);
            const size_t after = page_store::usage().kept;
            if (after == before || before - after > page_store::kShareBytes) return 3;
        }
        return 0;
    });
    if (status == 99) GTEST_SKIP() << "the system refused to turn huge pages off for a process";
    EXPECT_EQ(status, 0) << "1: blocks, 2: still kept after a share a call and two more, 3: a call gave back nothing or "
                              "more than a share";
}

// Where the system gives no huge pages (here off for the process), a huge
// region's bytes count in full: a freed block of 200 MiB goes back a share
// a call (kShareBytes), not in one long call, with no take between the
// calls.
TEST_F(PageStore, WithoutHugePagesACallGivesBackAShareOfTheirBytes) {
    const int status = host_children::InChild([] {
        if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) return 99;
        const page_store::Block b = page_store::take(200 * kMiB);
        if (!b.p) return 1;
        std::memset(b.p, 1, b.room);
        page_store::give(b.p);
        const auto later = page_store::Clock::now() + page_store::idle_release();
        for (int calls = 0; page_store::usage().kept != 0; ++calls) {
            if (calls == int(200 * kMiB / page_store::kShareBytes) + 2) return 2;
            const size_t before = page_store::usage().kept;
            page_store::release_idle(later);
            const size_t after = page_store::usage().kept;
            if (after == before || before - after > page_store::kShareBytes) return 3;
        }
        return 0;
    });
    if (status == 99) GTEST_SKIP() << "the system refused to turn huge pages off for a process";
    EXPECT_EQ(status, 0) << "2: still kept after a share a call and two more, 3: a call gave back nothing or more than "
                              "a share";
}

}  // namespace
