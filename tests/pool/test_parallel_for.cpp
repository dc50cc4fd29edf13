#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "host/host_children.h"
#include "library_test.h"
#include "pool/parallel_for.h"
#include "zeva.h"

namespace {

class ParallelFor : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
        ASSERT_EQ(ZEVA_SetNumThreads(static_cast<unsigned>(GetParam())), ZEVA_SUCCESS);
    }
    void TearDown() override { ZEVA_Finalize(); }
};

// Counts how often each index ran and on which thread index 0 ran.
struct Counting : mt_Task {
    std::vector<std::atomic<int>> hits;
    std::thread::id first_thread;
    explicit Counting(int n) : hits(n) {}
    void run(int i) override {
        if (i == 0) first_thread = std::this_thread::get_id();
        hits[i]++;
    }
};

TEST_P(ParallelFor, EveryIndexRunsExactlyOnceAndIndexZeroOnTheCaller) {
    for (int n : {0, 1, 2, 100, 1000}) {
        Counting task(n);
        task.execute(0, n);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(task.hits[i].load(), 1) << "n=" << n << " i=" << i;
        }
        if (n > 0) {
            EXPECT_EQ(task.first_thread, std::this_thread::get_id());
        }
    }
}

TEST_P(ParallelFor, NestedLoopsFromInsideWorkersFinish) {
    const int outer = 16, inner = 8;
    std::vector<std::atomic<int>> hits(outer * inner);
    struct Inner : mt_Task {
        std::vector<std::atomic<int>>& hits;
        int base;
        Inner(std::vector<std::atomic<int>>& h, int b) : hits(h), base(b) {}
        void run(int i) override { hits[base + i]++; }
    };
    struct Outer : mt_Task {
        std::vector<std::atomic<int>>& hits;
        int inner;
        Outer(std::vector<std::atomic<int>>& h, int n) : hits(h), inner(n) {}
        void run(int i) override {
            Inner t(hits, i * inner);
            t.execute(0, inner);
        }
    } task(hits, inner);
    task.execute(0, outer);
    for (int i = 0; i < outer * inner; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
}

TEST_P(ParallelFor, LoopsFromSeveralHostThreadsAtOnce) {
    std::vector<std::thread> hosts;
    std::atomic<int> total{0};
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&] {
            for (int rep = 0; rep < 20; ++rep) {
                struct Sum : mt_Task {
                    std::atomic<int>& total;
                    explicit Sum(std::atomic<int>& t) : total(t) {}
                    void run(int) override { total++; }
                } task(total);
                task.execute(0, 50);
            }
        });
    }
    for (auto& h : hosts) h.join();
    EXPECT_EQ(total.load(), 4 * 20 * 50);
}

TEST_P(ParallelFor, ExceptionReachesCallerAfterAllIndicesAndPoolStillWorks) {
    struct Throwing : mt_Task {
        std::vector<std::atomic<int>> hits;
        Throwing() : hits(64) {}
        void run(int i) override {
            hits[i]++;
            if (i % 7 == 3) throw std::runtime_error("index failed");
        }
    } task;
    EXPECT_THROW(task.execute(0, 64), std::runtime_error);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(task.hits[i].load(), 1) << i;

    Counting after(200);
    after.execute(0, 200);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(after.hits[i].load(), 1);
}

// The pattern of one model shared by the faces of a frame: every index of
// an outer loop takes one lock and, holding it, runs a loop of its own.
// The holder's loop must not pick up another outer index (it would wait
// for the lock it holds), and the threads that wait for the lock help with
// the holder's loop.
TEST_P(ParallelFor, LoopsUnderASharedLockFinishAndWaitersHelp) {
    std::mutex model;
    std::atomic<int> holders{0}, overlap{0};
    std::vector<std::atomic<int>> hits(12 * 32);
    std::vector<std::thread::id> holder_of(12);
    std::vector<std::vector<std::thread::id>> inner_ids(12, std::vector<std::thread::id>(32));
    struct Inner : mt_Task {
        std::vector<std::atomic<int>>& hits;
        std::vector<std::thread::id>& ids;
        int base;
        Inner(std::vector<std::atomic<int>>& h, std::vector<std::thread::id>& i, int b) : hits(h), ids(i), base(b) {}
        void run(int i) override {
            hits[size_t(base + i)]++;
            ids[size_t(i)] = std::this_thread::get_id();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    struct Outer : mt_Task {
        std::mutex& model;
        std::atomic<int>& holders;
        std::atomic<int>& overlap;
        std::vector<std::atomic<int>>& hits;
        std::vector<std::thread::id>& holder_of;
        std::vector<std::vector<std::thread::id>>& inner_ids;
        Outer(std::mutex& m, std::atomic<int>& h, std::atomic<int>& o, std::vector<std::atomic<int>>& hi,
              std::vector<std::thread::id>& ho, std::vector<std::vector<std::thread::id>>& ii)
            : model(m), holders(h), overlap(o), hits(hi), holder_of(ho), inner_ids(ii) {}
        void run(int i) override {
            lock_while_helping(model);
            std::lock_guard<std::mutex> lock(model, std::adopt_lock);
            OwnLoopsOnly own;
            if (holders.fetch_add(1) != 0) overlap++;
            holder_of[size_t(i)] = std::this_thread::get_id();
            Inner inner(hits, inner_ids[size_t(i)], i * 32);
            inner.execute(0, 32);
            holders.fetch_sub(1);
        }
    } task(model, holders, overlap, hits, holder_of, inner_ids);
    task.execute(0, 12);
    EXPECT_EQ(overlap.load(), 0);
    for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;
    // On more than one thread, some inner index ran on a thread that did not
    // hold the lock: a waiter or an idle worker lent itself to the holder.
    if (GetParam() > 1) {
        int elsewhere = 0;
        for (size_t i = 0; i < inner_ids.size(); ++i)
            for (const std::thread::id& id : inner_ids[i]) elsewhere += id != holder_of[i];
        EXPECT_GT(elsewhere, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, ParallelFor,
                         ::testing::Values(1, 2, static_cast<int>(std::thread::hardware_concurrency())));

using ThreadCount = LibraryTest;

TEST_F(ThreadCount, RangeChecksAndReporting) {
    EXPECT_EQ(ZEVA_SetNumThreads(0), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_SetNumThreads(1025), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetNumThreads(nullptr), ZEVA_E_BAD_ARGUMENT);

    int n = 0;
    ASSERT_EQ(ZEVA_SetNumThreads(1024), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_GetNumThreads(&n), ZEVA_SUCCESS);
    EXPECT_EQ(n, 1024);
    mt_TaskRipper* pool = current_task_ripper();
    EXPECT_EQ(pool->started_workers(), GET_CPU_CORES() - 1);
}

// A process that runs no parallel loop starts no threads: the workers
// start at the first loop with more than one index.
TEST_F(ThreadCount, WorkersStartAtTheFirstParallelLoop) {
    mt_TaskRipper* pool = current_task_ripper();
    EXPECT_EQ(pool->started_workers(), 0);
    Counting one(1);
    one.execute(0, 1);
    EXPECT_EQ(pool->started_workers(), 0);
    Counting t(16);
    t.execute(0, 16);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(t.hits[i].load(), 1);
    EXPECT_EQ(pool->started_workers(), GET_CPU_CORES() - 1);
}

TEST_F(ThreadCount, ShrinkThenGrowKeepsTheRequestedWorkers) {
    mt_TaskRipper* pool = current_task_ripper();
    const int cores = GET_CPU_CORES();
    if (cores < 3) GTEST_SKIP() << "needs at least 3 processors";
    ASSERT_EQ(ZEVA_SetNumThreads(1), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetNumThreads(static_cast<unsigned>(cores)), ZEVA_SUCCESS);
    // Give any worker that might wrongly obey the cancelled exit request a
    // chance to do so.
    for (int i = 0; i < 50; ++i) {
        Counting t(64);
        t.execute(0, 64);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pool->started_workers(), cores - 1);

    ASSERT_EQ(ZEVA_SetNumThreads(1), ZEVA_SUCCESS);
    // The workers leave on their own, as soon as a busy machine lets them.
    while (pool->started_workers() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Counting t(10);
    t.execute(0, 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(t.hits[i].load(), 1);
}

// Threads the system refuses (here no address space for their stacks) are
// done without: the pool keeps those it got, and its loops run every index
// on them and on their callers.
TEST(ParallelForRefusedThreads, LoopsRunWithoutTheWorkersTheSystemRefused) {
    if (host_children::kSanitizerBuild)
        GTEST_SKIP() << "the sanitizers' shadow memory counts against the address-space limit";
    const size_t limit = host_children::StatusBytes("VmSize") + (size_t(2) << 20);  // no room for a stack
    const int status = host_children::InChildUnder(RLIMIT_AS, limit, [] {
        mt_TaskRipper pool(4);
        try {
            pool.resize(4);
        } catch (const std::exception&) {
            return 1;
        }
        if (pool.started_workers() == 3) return 2;
        Counting t(100);
        t.set_range(100, 100);
        pool.run_task(&t);
        for (int i = 0; i < 100; ++i)
            if (t.hits[size_t(i)].load() != 1) return 3;
        return 0;
    });
    if (status == 2) GTEST_SKIP() << "the system started every worker (from stacks it kept)";
    EXPECT_EQ(status, 0) << "1: the refusal left resize, 3: an index did not run once, 100+: a signal";
}

TEST(ParallelForWithoutPool, RunsInlineWhenUninitialised) {
    ASSERT_EQ(current_task_ripper(), nullptr);
    Counting t(20);
    t.execute(0, 20);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(t.hits[i].load(), 1);
}

// Under SoloLoops every index of a loop, nested ones too, runs on the
// thread that made it, and a pool that waits for its first loop starts no
// threads; loops after it use the pool again.
TEST(ParallelForSolo, LoopsRunOnTheirThreadAndStartNoWorkers) {
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    mt_TaskRipper* pool = current_task_ripper();
    ASSERT_NE(pool, nullptr);
    struct Where : mt_Task {
        std::vector<std::thread::id> ids;
        bool nest;
        Where(int n, bool nested) : ids(size_t(n)), nest(nested) {}
        void run(int i) override {
            ids[size_t(i)] = std::this_thread::get_id();
            if (nest) {
                Where inner(4, false);
                inner.execute(0, 4);
                for (const std::thread::id& id : inner.ids) EXPECT_EQ(id, ids[size_t(i)]);
            }
        }
    };
    std::thread background([] {
        SoloLoops solo;
        Where task(64, true);
        task.execute(0, 64);
        for (const std::thread::id& id : task.ids) EXPECT_EQ(id, std::this_thread::get_id());
    });
    background.join();
    EXPECT_EQ(pool->started_workers(), 0);

    Counting t(1000);  // on the pool again
    t.execute(0, 1000);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(t.hits[i].load(), 1);
    if (pool->maximum() > 1) {
        EXPECT_GT(pool->started_workers(), 0);
    }
    ZEVA_Finalize();
}

}  // namespace

