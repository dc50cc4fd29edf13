// Process start: the wall time of `zeva version` (start, ZEVA_Initialize,
// one call, ZEVA_Finalize, exit) against the bare cost of starting a
// process (/bin/true) on this machine. The tool is looked for beside this
// program.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

extern char** environ;

namespace {

std::string BesideThisProgram(const char* name) {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return name;
    std::string dir(path, size_t(n));
    return dir.substr(0, dir.rfind('/') + 1) + name;
}

// Runs argv with its output sent to /dev/null; false when it cannot start
// or does not exit with 0.
bool Run(const std::string& program, const char* argument) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument), nullptr};
    if (!argument) argv[1] = nullptr;
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ZevaVersion(benchmark::State& state) {
    const std::string tool = BesideThisProgram("zeva");
    for (auto _ : state)
        if (!Run(tool, "version")) return state.SkipWithError("cannot run zeva version beside this program");
}
BENCHMARK(BM_ZevaVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the cost of starting any process.
void BM_TrueProcess(benchmark::State& state) {
    for (auto _ : state)
        if (!Run("/bin/true", nullptr)) return state.SkipWithError("cannot run /bin/true");
}
BENCHMARK(BM_TrueProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
