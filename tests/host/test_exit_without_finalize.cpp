// Hosts end without ZEVA_Finalize: a tool that initialises the library and
// returns from main a few milliseconds later, while the library's start-up
// work still runs in the background, must still exit cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host_children.h"
#include "zeva.h"

namespace {

using host_children::kSanitizerBuild;

constexpr const char* kDelayVariable = "ZEVA_TEST_EXIT_DELAY_US";
constexpr const char* kTestName = "ExitWithoutFinalize.HostsThatReturnSoonAfterInitialiseExitCleanly";

// The child's side: initialise, wait, and leave as a return from main does.
void run_as_child(const char* delay) {
    ZEVA_Initialize();
    std::this_thread::sleep_for(std::chrono::microseconds(std::atol(delay)));
    std::exit(0);
}

TEST(ExitWithoutFinalize, HostsThatReturnSoonAfterInitialiseExitCleanly) {
    if (const char* delay = std::getenv(kDelayVariable)) run_as_child(delay);

    // Hosts whose return from main falls 2 to 30 ms after ZEVA_Initialize,
    // across the first steps of the start-up work, and as many from 30 to
    // 90 ms, across its last step (the facial-feature model, built from
    // 50 ms on, later on a loaded machine or in a sanitizer build); four at
    // a time. 40 of each; 20 in sanitizer builds, whose children are slow
    // to start (and where ASan reports any late use of freed memory, not
    // only one that faults).
    constexpr int kEach = kSanitizerBuild ? 20 : 40, kRuns = 2 * kEach, kAtOnce = 4;
    const auto delay_of = [](int i) {
        return i < kEach ? 2000 + long(i) * 28000 / (kEach - 1) : 30000 + long(i - kEach) * 60000 / (kEach - 1);
    };
    std::vector<std::string> delays;
    for (int i = 0; i < kRuns; ++i) delays.push_back(std::to_string(delay_of(i)));
    const std::vector<std::string> failures =
        host_children::RunTestChildren(kTestName, kDelayVariable, delays, kAtOnce);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kRuns
                                  << " failed, first (exit so many us after initialising): " << failures[0];
}

}  // namespace
