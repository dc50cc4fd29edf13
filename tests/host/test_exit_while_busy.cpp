// Hosts that return from main while other threads are still inside library
// calls: exit destroys nothing that a running call may still use, so the
// process ends cleanly whatever those calls were doing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_children.h"
#include "zeva.h"

namespace {

constexpr const char* kDelayVariable = "ZEVA_TEST_BUSY_EXIT_DELAY_US";
constexpr const char* kTestName = "ExitWhileBusy.HostsThatReturnWhileThreadsDetectExitCleanly";

// One thread's work over and over: detection alone, a template (detection,
// the 70 points, the recognition network), or the 70 points and every
// attribute with liveness.
void work(ZEVA_ImageHandle image, int kind, std::atomic<int>& rounds) {
    for (;;) {
        if (kind == 0) {
            (void)host_children::DetectFaces(image);
        } else if (kind == 1) {
            ZEVA_FaceTemplate2 face{};
            (void)ZEVA_GetFaceTemplate(image, &face);
        } else {
            ZEVA_Features points{};
            char text[512];
            if (ZEVA_DetectFacialFeatures(image, &points) == ZEVA_SUCCESS)
                (void)ZEVA_DetectFacialAttributeUsingFeatures(image, &points, "Gender;Age;Expression;Angles;Liveness",
                                                              text, sizeof text);
        }
        rounds.fetch_add(1, std::memory_order_relaxed);
    }
}

// The child's side: three threads at work, then main's return (exit) after
// the delay, whatever they are doing then.
[[noreturn]] void run_as_child(const char* delay) {
    ZEVA_Initialize();
    ZEVA_ImageHandle image = 0;
    if (ZEVA_LoadImageFromFile(&image, host_children::Picture()) != ZEVA_SUCCESS) std::exit(2);
    std::atomic<int> rounds{0};
    for (int kind = 0; kind < 3; ++kind) std::thread(work, image, kind, std::ref(rounds)).detach();
    std::this_thread::sleep_for(std::chrono::microseconds(std::atol(delay)));
    std::exit(0);
}

TEST(ExitWhileBusy, HostsThatReturnWhileThreadsDetectExitCleanly) {
    if (const char* delay = std::getenv(kDelayVariable)) run_as_child(delay);

    // Children four at a time, each returning from main at a moment of its
    // own from 1 to 200 ms after its threads began: during the first calls
    // (which build the models) and during later ones, one moment in each
    // stretch of 200 ms / kChildren. 40 of them; 12 under ThreadSanitizer,
    // where a child takes many times as long to start and to build the
    // models (a round of four about 2 s alone, several times that in a
    // suite run on every core), so that the test stays well inside its time
    // on a loaded machine. Each run draws moments of its own.
    constexpr int kChildren = host_children::kThreadSanitizer ? 12 : 40;
    constexpr int kAtOnce = 4, kStretchUs = 200000 / kChildren;
    std::mt19937 random{std::random_device{}()};
    std::vector<std::string> delays;
    for (int i = 0; i < kChildren; ++i)
        delays.push_back(std::to_string(1000 + i * kStretchUs + int(random() % kStretchUs)));
    const std::vector<std::string> failures =
        host_children::RunTestChildren(kTestName, kDelayVariable, delays, kAtOnce);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kChildren
                                  << " failed, first (exit so many us after the threads began): " << failures[0];
}

}  // namespace
