// Objects each thread keeps between calls: one per thread, kept until the
// thread ends (then destroyed), all destroyed by release_all() whichever
// thread holds them, and made afresh for a thread that comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pool/thread_store.h"

namespace {

std::atomic<int> g_live{0};

struct Counted {
    Counted() { g_live.fetch_add(1); }
    ~Counted() { g_live.fetch_sub(1); }
    int value = 0;
};

zeva::ThreadLocal<Counted>& counted() {
    static zeva::ThreadLocal<Counted> c;
    return c;
}

TEST(ThreadStore, OneObjectPerThreadKeptUntilTheThreadEnds) {
    zeva::thread_store::release_all();
    const int before = g_live.load();
    counted().get().value = 5;
    EXPECT_EQ(counted().get().value, 5);  // kept between calls
    std::thread([] {
        EXPECT_EQ(counted().get().value, 0);  // this thread's own
        counted().get().value = 9;
        EXPECT_EQ(g_live.load(), 2);
    }).join();
    // The ended thread's object went with it; this thread's stays.
    EXPECT_EQ(g_live.load() - before, 1);
    EXPECT_EQ(counted().get().value, 5);
    zeva::thread_store::release_all();
}

TEST(ThreadStore, ReleaseAllDestroysEveryThreadsObjectsAndAReturningThreadStartsAfresh) {
    zeva::thread_store::release_all();
    ASSERT_EQ(g_live.load(), 0);
    std::mutex m;
    std::condition_variable cv;
    int stage = 0;
    auto waitFor = [&](int s) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return stage >= s; });
    };
    auto advance = [&](int s) {
        std::lock_guard<std::mutex> lock(m);
        stage = s;
        cv.notify_all();
    };
    int valueAfter = -1;
    // A thread that lives on across the release, as a host's main thread.
    std::thread living([&] {
        counted().get().value = 3;
        advance(1);
        waitFor(2);
        valueAfter = counted().get().value;
    });
    waitFor(1);
    counted().get().value = 4;
    EXPECT_EQ(g_live.load(), 2);
    EXPECT_EQ(zeva::thread_store::threads_holding(), 2);

    zeva::thread_store::release_all();
    EXPECT_EQ(g_live.load(), 0);
    EXPECT_EQ(zeva::thread_store::threads_holding(), 0);
    EXPECT_EQ(counted().get().value, 0);  // made afresh

    advance(2);
    living.join();
    EXPECT_EQ(valueAfter, 0);
    zeva::thread_store::release_all();
    EXPECT_EQ(g_live.load(), 0);
}

}  // namespace
