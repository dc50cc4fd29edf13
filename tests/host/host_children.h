// What the host tests that run the library in child processes share: the
// picture they work on, children that run one test of this program again,
// and a wait for a child. No wait has a limit of its own (a busy machine
// makes a child slow, not hung): a child that hangs holds its test until
// ctest's timeout ends the test, and the test's children with it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zeva.h"

namespace host_children {

#if defined(__has_feature)
#define HOST_CHILDREN_HAS_FEATURE(x) __has_feature(x)
#else
#define HOST_CHILDREN_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_THREAD__) || HOST_CHILDREN_HAS_FEATURE(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__) || HOST_CHILDREN_HAS_FEATURE(address_sanitizer)
#define HOST_CHILDREN_ADDRESS_SANITIZER 1  // for tests built under AddressSanitizer only
#else
#define HOST_CHILDREN_ADDRESS_SANITIZER 0
#endif
constexpr bool kAddressSanitizer = HOST_CHILDREN_ADDRESS_SANITIZER;
constexpr bool kSanitizerBuild = kAddressSanitizer || kThreadSanitizer;

// A photo of one face that comes with the repository.
inline const char* Picture() { return ZEVA_SOURCE_DIR "/examples/astronaut.png"; }

// The number of faces found, or -1 when detection fails.
inline int DetectFaces(ZEVA_ImageHandle image) {
    int count = 0;
    TFacePosition faces[16];
    return ZEVA_DetectMultipleFaces(image, &count, faces, int(sizeof faces)) == ZEVA_SUCCESS ? count : -1;
}

// The process's resident memory, in bytes (0 if unknown).
inline size_t ResidentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

// A field of /proc/self/status, in bytes ("VmSize", "VmData"); 0 if unknown.
inline size_t StatusBytes(const char* field) {
    size_t kib = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        const size_t n = std::strlen(field);
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::strtoull(line + n + 1, nullptr, 10);
        std::fclose(f);
    }
    return kib << 10;
}

// The number a file starts with (a /proc setting), -1 if unreadable.
inline long ReadNumber(const char* path) {
    long n = -1;
    if (FILE* f = std::fopen(path, "r")) {
        if (std::fscanf(f, "%ld", &n) != 1) n = -1;
        std::fclose(f);
    }
    return n;
}

// The mappings the process holds now.
inline long Mappings() {
    long lines = 0;
    if (FILE* f = std::fopen("/proc/self/maps", "r")) {
        for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
        std::fclose(f);
    }
    return lines;
}

// `count` more mappings of the host's own, none merged with another: pages
// of one reservation made readable every other page. Gone with the object.
class HostMappings {
public:
    explicit HostMappings(long count) {
        bytes_ = (size_t(count > 0 ? count : 0) + 1) * kPage;
        base_ = static_cast<char*>(mmap(nullptr, bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        made_ = base_ != MAP_FAILED;
        for (size_t p = 1; made_ && (p + 2) * kPage <= bytes_; p += 2)
            made_ = mprotect(base_ + p * kPage, kPage, PROT_READ) == 0;
    }
    ~HostMappings() {
        if (base_ != MAP_FAILED) munmap(base_, bytes_);
    }
    HostMappings(const HostMappings&) = delete;
    HostMappings& operator=(const HostMappings&) = delete;
    bool made() const { return made_; }

private:
    static constexpr size_t kPage = 4096;
    char* base_;
    size_t bytes_;
    bool made_;
};

// Runs `body` in a forked child; its exit code (0: all held), 100 + the
// signal if it died.
template <class Body>
int InChild(Body body) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// As InChild, under a resource limit (99: the limit was refused).
template <class Body>
int InChildUnder(int resource, size_t limit, Body body) {
    return InChild([&] {
        const rlimit l{limit, limit};
        return setrlimit(resource, &l) != 0 ? 99 : body();
    });
}

// How a child's allocator hands out large blocks.
enum class LargeBlocks {
    // Always pages of their own, which exit's destructors give back: a late
    // write into them then faults instead of landing unnoticed in the heap
    // (ASan sees it either way).
    OwnPages,
    // As a host's allocator does: in its heap once a large free has raised
    // its threshold (for children that measure what a host pays).
    AsHostsHave,
};

// Starts this test program again as a child that runs only the test `name`
// with the environment variable `variable` set to `value` (and its standard
// output dropped); the process id, or -1.
inline pid_t SpawnTest(const char* name, const char* variable, const std::string& value,
                       LargeBlocks blocks = LargeBlocks::OwnPages) {
    const std::string assignment = std::string(variable) + "=";
    std::vector<std::string> env;
    std::string tsan = "TSAN_OPTIONS=";
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "TSAN_OPTIONS=", 13) == 0)
            tsan = std::string(*e) + ":";
        else if (std::strncmp(*e, assignment.c_str(), assignment.size()) != 0 &&
                 std::strncmp(*e, "MALLOC_MMAP_THRESHOLD_=", 23) != 0)
            env.emplace_back(*e);
    }
    env.push_back(assignment + value);
    // A child ends with library threads that its calls would have joined
    // still there, by design: that is no fault to report.
    env.push_back(tsan + "report_thread_leaks=0");
    if (blocks == LargeBlocks::OwnPages) env.push_back("MALLOC_MMAP_THRESHOLD_=131072");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = std::string("--gtest_filter=") + name;
    char* argv[] = {&exe[0], &filter[0], nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);  // gtest's lines
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the child to end. Returns a description of how it ended: ""
// for exit code 0.
inline std::string WaitForChild(pid_t child) {
    int status = 0;
    pid_t ended;
    while ((ended = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (ended != child) return "cannot wait for the child";
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return "exit code " + std::to_string(WEXITSTATUS(status));
    return "";
}

// Runs the test `name` again once for each of `values` (given to it in the
// environment variable `variable`), `atOnce` children at a time. Returns
// how each child that did not exit with 0 ended, as "VALUE: how".
inline std::vector<std::string> RunTestChildren(const char* name, const char* variable,
                                                const std::vector<std::string>& values, size_t atOnce,
                                                LargeBlocks blocks = LargeBlocks::OwnPages) {
    std::vector<std::string> failures;
    for (size_t first = 0; first < values.size(); first += atOnce) {
        std::vector<std::pair<pid_t, std::string>> children;
        for (size_t i = first; i < first + atOnce && i < values.size(); ++i) {
            const pid_t pid = SpawnTest(name, variable, values[i], blocks);
            if (pid <= 0)
                failures.push_back(values[i] + ": cannot start a child process");
            else
                children.push_back({pid, values[i]});
        }
        for (const auto& child : children) {
            const std::string ending = WaitForChild(child.first);
            if (!ending.empty()) failures.push_back(child.second + ": " + ending);
        }
    }
    return failures;
}

}  // namespace host_children
