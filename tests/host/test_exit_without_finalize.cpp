// Hosts end without ZEVA_Finalize: a tool that initialises the library and
// returns from main a few milliseconds later, while the library's start-up
// work still runs in the background, must still exit cleanly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zeva.h"

extern char** environ;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

constexpr const char* kDelayVariable = "ZEVA_TEST_EXIT_DELAY_US";
constexpr const char* kTestName = "ExitWithoutFinalize.HostsThatReturnSoonAfterInitialiseExitCleanly";

// The child's side: initialise, wait, and leave as a return from main does.
void run_as_child(const char* delay) {
    ZEVA_Initialize();
    std::this_thread::sleep_for(std::chrono::microseconds(std::atol(delay)));
    std::exit(0);
}

// Starts this test program again as a child that exits `delayUs` after
// initialising; returns its process id, or -1.
pid_t spawn_child(long delayUs) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, kDelayVariable, std::strlen(kDelayVariable)) != 0 &&
            std::strncmp(*e, "MALLOC_MMAP_THRESHOLD_=", 23) != 0)
            env.emplace_back(*e);
    env.push_back(std::string(kDelayVariable) + "=" + std::to_string(delayUs));
    // Large blocks always get pages of their own, which exit's destructors
    // give back: a late write into them then faults instead of landing
    // unnoticed in the heap (ASan sees it either way).
    env.push_back("MALLOC_MMAP_THRESHOLD_=131072");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = std::string("--gtest_filter=") + kTestName;
    char* argv[] = {&exe[0], &filter[0], nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);  // gtest's lines
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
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
    std::vector<std::string> failures;
    for (int first = 0; first < kRuns; first += kAtOnce) {
        std::vector<std::pair<pid_t, long>> children;
        for (int i = first; i < first + kAtOnce && i < kRuns; ++i) {
            const long delayUs = delay_of(i);
            const pid_t pid = spawn_child(delayUs);
            ASSERT_GT(pid, 0) << "cannot start a child process";
            children.push_back({pid, delayUs});
        }
        for (const auto& child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child.first, &status, 0), child.first);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                failures.push_back("exit " + std::to_string(child.second) + " us after initialising: " +
                                   (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                        : "status " + std::to_string(WEXITSTATUS(status))));
        }
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kRuns << " failed, first: " << failures[0];
}

}  // namespace
