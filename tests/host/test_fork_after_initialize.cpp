// Hosts that fork after ZEVA_Initialize (pre-forking servers, Python's
// multiprocessing): the child has only the thread that forked, none of the
// pool's workers or the start-up work's threads; it detects, shuts the
// library down and exits, and the parent goes on as before. A child that
// only exits ends, whatever a host thread was doing in the library.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host_children.h"
#include "zeva.h"

// A child that only exits holds what the parent's detecting thread held at
// the fork, which no thread of the child reaches: no leak to report there.
static bool g_forkedChild = false;
#if HOST_CHILDREN_ADDRESS_SANITIZER
extern "C" int __lsan_is_turned_off() { return g_forkedChild; }
#endif

namespace {

using host_children::DetectFaces;

// The child's side: exit code 0 when detection and shut-down worked.
[[noreturn]] void DetectAndShutDown(ZEVA_ImageHandle image) {
    // ThreadSanitizer ends a child of a process with threads as soon as it
    // starts a thread: there the child's loops run on its one thread.
    if (host_children::kThreadSanitizer && ZEVA_SetNumThreads(1) != ZEVA_SUCCESS) ::_exit(4);
    if (DetectFaces(image) < 1) ::_exit(1);
    if (ZEVA_FreeImage(image) != ZEVA_SUCCESS) ::_exit(2);
    ::_exit(ZEVA_Finalize() == ZEVA_SUCCESS ? 0 : 3);
}

TEST(ForkAfterInitialize, ChildDetectsAndShutsDownWhileTheParentGoesOn) {
    const struct {
        const char* when;
        int parentDetections;
    } cases[] = {
        {"at once after ZEVA_Initialize, the start-up work under way", 0},
        {"after detections, the pool's workers started", 3},
    };
    if (host_children::kThreadSanitizer)
        std::printf("under ThreadSanitizer the child starts no pool workers (it would be ended at the first)\n");
    for (const auto& c : cases) {
        ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
        ZEVA_ImageHandle image = 0;
        ASSERT_EQ(ZEVA_LoadImageFromFile(&image, host_children::Picture()), ZEVA_SUCCESS);
        for (int i = 0; i < c.parentDetections; ++i) ASSERT_GE(DetectFaces(image), 1) << c.when;

        std::fflush(stdout);  // nothing buffered for the child to repeat
        const auto forked = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) DetectAndShutDown(image);
        const std::string ending = host_children::WaitForChild(child);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - forked).count();
        EXPECT_EQ(ending, "") << "the child forked " << c.when;
        std::printf("child forked %s: detection and shut-down in %.1f ms\n", c.when, ms);

        EXPECT_GE(DetectFaces(image), 1) << "the parent, after forking " << c.when;
        EXPECT_EQ(ZEVA_FreeImage(image), ZEVA_SUCCESS);
        EXPECT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
    }
}

// A host thread detects faces while the host forks children that only
// exit. Forking while a thread is inside a call is outside the rules for
// hosts, but a child that only exits must end: exit runs the library's
// unload handler, which takes the page store's lock, and the fork held
// that lock (and no other the handler takes) for the child.
TEST(ForkAfterInitialize, ChildrenThatOnlyExitWhileAThreadDetectsEnd) {
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    ZEVA_ImageHandle image = 0;
    ASSERT_EQ(ZEVA_LoadImageFromFile(&image, host_children::Picture()), ZEVA_SUCCESS);
    std::atomic<bool> stop{false};
    std::thread detecting([&] {
        while (!stop.load()) DetectFaces(image);
    });
    const int children = host_children::kSanitizerBuild ? 20 : 60;
    std::vector<std::string> failed;
    for (int i = 0; i < children; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));  // somewhere else in the pass each time
        std::fflush(stdout);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_forkedChild = true;
            std::exit(0);
        }
        const std::string ending = host_children::WaitForChild(child);
        if (!ending.empty()) failed.push_back(std::to_string(i) + ": " + ending);
    }
    stop.store(true);
    detecting.join();
    EXPECT_TRUE(failed.empty()) << failed.size() << " of " << children << " children, the first " << failed.front();
    EXPECT_EQ(ZEVA_FreeImage(image), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
}

}  // namespace
