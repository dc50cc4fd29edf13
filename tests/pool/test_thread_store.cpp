// Objects each thread keeps between calls: one per thread, kept until the
// thread ends (then destroyed), all destroyed by release_all() whichever
// thread holds them, and made afresh for a thread that comes back.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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

// The test's stand-in for an ending thread that is descheduled while it
// gives its record back: it holds the list's lock until a fork has begun
// (whose thread then waits for that lock), however long that takes.
std::atomic<bool> g_holding{false}, g_forking{false}, g_held{false};

void hold_until_forking() {
    g_holding = true;
    while (!g_forking.load()) std::this_thread::yield();
    g_held = true;
}

// A fork's first step: registered after the library's own handlers, it runs
// before them (the last registered runs first).
void note_forking() { g_forking = true; }

// Lets the holder go once the fork has begun, or when the round ends
// before one.
struct ReleaseTheHolder {
    ~ReleaseTheHolder() {
        g_forking = true;
        while (!g_held.load()) std::this_thread::yield();
        zeva::thread_store::testing::while_giving_back.store(nullptr);
    }
};

// A thread that ends takes the list's lock to give its record back. A host
// that forks meanwhile (an ending thread is in no library call) leaves the
// child a store it can use: the child's release and its own objects do not
// wait for a lock that no thread of the child would release.
TEST(ThreadStore, AChildForkedWhileAThreadEndsUsesTheStore) {
    zeva::thread_store::release_all();
    ASSERT_EQ(pthread_atfork(note_forking, nullptr, nullptr), 0);
    for (int round = 0; round < 3; ++round) {
        g_holding = g_forking = g_held = false;
        zeva::thread_store::testing::while_giving_back.store(hold_until_forking);
        // Detached, as the child would otherwise count it as a thread never
        // joined (ThreadSanitizer reports those).
        std::thread([] { counted().get().value = 1; }).detach();
        while (!g_holding.load()) std::this_thread::yield();
        // The child's verdict comes through a pipe, its exit code being
        // the sanitizers' to set.
        int verdict[2];
        pid_t pid;
        {
            const ReleaseTheHolder release;
            ASSERT_EQ(pipe(verdict), 0);
            pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // (a child that waits for the lock holds the test until ctest's timeout)
                zeva::thread_store::release_all();
                counted().get().value = 2;
                const char ok = zeva::thread_store::threads_holding() == 1 && counted().get().value == 2 ? 'y' : 'n';
                _exit(write(verdict[1], &ok, 1) == 1 ? 0 : 1);
            }
            close(verdict[1]);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        char ok = 0;
        const bool heard = read(verdict[0], &ok, 1) == 1;
        close(verdict[0]);
        EXPECT_FALSE(WIFSIGNALED(status)) << "round " << round << ": the child ended by signal " << WTERMSIG(status);
        EXPECT_TRUE(heard && ok == 'y') << "round " << round << ": the child's store was wrong";
    }
    zeva::thread_store::release_all();
}

}  // namespace
