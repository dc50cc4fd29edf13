// Helpers of the benchmarks that run each scenario in a child process of its
// own (the library fresh in every child, its figures its own). C interface
// and POSIX only, so that a benchmark built against another tree's
// libzeva.so can use them too.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

// A field of /proc/self/status in KiB ("VmRSS", "VmSize", "VmData").
inline double status_kib(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    double kib = 0;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::atof(line + n + 1);
    std::fclose(f);
    return kib;
}
inline double mib(const char* field) { return status_kib(field) / 1024.0; }

inline void sleep_until(std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); }

// What a child sends its parent: up to 16 figures, or why it skipped.
struct ChildReport {
    double figures[16];
    char skipped[240];
};

// The pipe of the child this process is (-1 in the parent).
inline int g_child_report_fd = -1;

inline bool send_report(const ChildReport& report) {
    const char* p = reinterpret_cast<const char*>(&report);
    size_t left = sizeof report;
    while (left > 0) {
        const ssize_t wrote = write(g_child_report_fd, p, left);
        if (wrote <= 0) return false;
        p += wrote;
        left -= size_t(wrote);
    }
    return true;
}

// Called in a child's scenario: the benchmark is reported as skipped with
// `why`, and the child ends here.
[[noreturn]] inline void skip_child(const char* why) {
    ChildReport report{};
    std::snprintf(report.skipped, sizeof report.skipped, "%s", why);
    _exit(send_report(report) ? 0 : 1);
}

// A child process started by start_child: its id (-1 when none could
// start) and the pipe it reports on.
struct Child {
    pid_t pid = -1;
    int fd = -1;
};

// Starts `scenario` in a child process; it fills up to 16 figures, or calls
// skip_child. Children started side by side are finished in any order.
template <class Scenario>
Child start_child(Scenario scenario) {
    Child c;
    int fds[2];
    if (pipe(fds) != 0) return c;
    std::fflush(nullptr);  // what the parent has buffered is written once
    c.pid = fork();
    if (c.pid == 0) {
        close(fds[0]);
        g_child_report_fd = fds[1];
        ChildReport report{};
        scenario(report.figures);
        _exit(send_report(report) ? 0 : 1);
    }
    close(fds[1]);
    if (c.pid < 0)
        close(fds[0]);
    else
        c.fd = fds[0];
    return c;
}

// Waits for a child start_child started and reads its report: nullptr
// when its figures came, else why not (the child's own reason when it
// skipped, kept in `report`). `wait_status`, if given, gets waitpid's.
inline const char* finish_child(const Child& c, ChildReport* report, int* wait_status = nullptr) {
    *report = ChildReport{};
    size_t got = 0;
    while (got < sizeof *report) {
        const ssize_t n = read(c.fd, reinterpret_cast<char*>(report) + got, sizeof *report - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    close(c.fd);
    int status = 0;
    waitpid(c.pid, &status, 0);
    if (wait_status) *wait_status = status;
    if (got != sizeof *report || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed";
    if (report->skipped[0] != '\0') {
        report->skipped[sizeof report->skipped - 1] = '\0';
        return report->skipped;
    }
    return nullptr;
}

// Runs `scenario` in a child process; it fills up to 16 figures, which
// become the benchmark's counters under `names`, or calls skip_child.
template <class Scenario>
void in_child(benchmark::State& state, const std::vector<const char*>& names, Scenario scenario) {
    for (auto _ : state) {
        const Child c = start_child(scenario);
        if (c.pid < 0) return state.SkipWithError("cannot start a child");
        ChildReport report{};
        if (const char* why = finish_child(c, &report)) return state.SkipWithError(why);
        for (size_t i = 0; i < names.size(); ++i) state.counters[names[i]] = report.figures[i];
    }
}
