// A host whose allocator refuses memory to every thread but its main one
// (as a process near its address-space limit refuses a thread's first
// arena): threads the library starts meet the refusal in their own start,
// and must neither end the process, nor hang, nor make a call's result
// wrong. The call that needed them fails with ZEVA_E_GENERAL or succeeds
// with the same faces as without the refusal.
//
// This program replaces the global operator new, so it is built apart from
// the other host tests: the refusal is switched on in a child only, around
// the calls of one case.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../host_children.h"
#include "zeva.h"

namespace {

std::atomic<bool> g_refusing{false};
std::atomic<long> g_refused{0};

bool Refuse() {
    if (!g_refusing.load(std::memory_order_relaxed) || syscall(SYS_gettid) == getpid()) return false;
    g_refused.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void* Allocate(size_t n, size_t alignment) {
    if (Refuse()) return nullptr;
    if (n == 0) n = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(n);
    void* p = nullptr;
    return posix_memalign(&p, alignment, n) == 0 ? p : nullptr;
}

void* AllocateOrThrow(size_t n, size_t alignment) {
    if (void* p = Allocate(n, alignment)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t n) { return AllocateOrThrow(n, 0); }
void* operator new[](size_t n) { return AllocateOrThrow(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return AllocateOrThrow(n, size_t(a)); }
void* operator new[](size_t n, std::align_val_t a) { return AllocateOrThrow(n, size_t(a)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return Allocate(n, size_t(a)); }
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return Allocate(n, size_t(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

constexpr const char* kCaseVariable = "ZEVA_TEST_FAILING_THREADS_CASE";
constexpr const char* kTestName = "FailingThreads.LibraryThreadsRefusedMemoryNeitherEndNorStallTheHost";

// Which threads of the library start while allocations are refused: the
// pool's workers at the first parallel loop or at ZEVA_SetNumThreads, or
// the start-up work's, which then takes all its steps refused.
enum Start { AtTheFirstLoop, AtSetNumThreads, StartUpWork };

// Threads of this process now.
long ThreadsNow() {
    long n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Waits until the process has no more than `count` threads. No limit of
// its own: threads that never end hold the test until ctest's timeout.
void WaitForThreadsToEnd(long count) {
    while (ThreadsNow() > count) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

struct Faces {
    int status = ZEVA_E_GENERAL;
    std::vector<TFacePosition> found;
};

Faces Detect(ZEVA_ImageHandle image) {
    Faces f;
    TFacePosition room[16];
    int count = 0;
    f.status = ZEVA_DetectMultipleFaces(image, &count, room, int(sizeof room));
    if (f.status == ZEVA_SUCCESS) f.found.assign(room, room + count);
    return f;
}

bool Same(const std::vector<TFacePosition>& a, const std::vector<TFacePosition>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].centerX != b[i].centerX || a[i].centerY != b[i].centerY || a[i].width != b[i].width ||
            a[i].rotation != b[i].rotation)
            return false;
    return true;
}

// The child: exit code 0 when the case held, else the first check that failed.
int RunCase(Start start) {
    // A sanitizer's own thread, which may start with the process's first
    // thread, is there before the count.
    std::thread([] {}).join();
    const long threads = ThreadsNow();
    g_refusing.store(start == StartUpWork);
    if (ZEVA_Initialize() != ZEVA_SUCCESS) return 10;
    if (start == StartUpWork) WaitForThreadsToEnd(threads);
    g_refusing.store(false);
    ZEVA_ImageHandle image = 0;
    if (ZEVA_LoadImageFromFile(&image, host_children::Picture()) != ZEVA_SUCCESS) return 11;
    g_refusing.store(start != StartUpWork);
    if (start == AtSetNumThreads && ZEVA_SetNumThreads(4) != ZEVA_SUCCESS) return 12;
    const Faces first = Detect(image);
    g_refusing.store(false);
    const Faces again = Detect(image);
    if (again.status != ZEVA_SUCCESS || again.found.empty()) return 13;
    if (first.status != ZEVA_E_GENERAL && !(first.status == ZEVA_SUCCESS && Same(first.found, again.found))) return 14;
    ZEVA_FreeImage(image);
    if (ZEVA_Finalize() != ZEVA_SUCCESS) return 15;
    return g_refused.load() > 0 ? 0 : 16;  // 16: no thread of the library was refused
}

TEST(FailingThreads, LibraryThreadsRefusedMemoryNeitherEndNorStallTheHost) {
    if (const char* c = std::getenv(kCaseVariable)) std::_Exit(RunCase(Start(std::atoi(c))));
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor: the pool starts no workers";
    const std::vector<std::string> cases = {std::to_string(AtTheFirstLoop), std::to_string(AtSetNumThreads),
                                            std::to_string(StartUpWork)};
    for (const std::string& failure : host_children::RunTestChildren(kTestName, kCaseVariable, cases, 3))
        ADD_FAILURE() << "case " << failure
                      << " (0: workers started by the first loop, 1: by ZEVA_SetNumThreads, 2: the start-up work)";
}

}  // namespace
