// Hosts under an address-space limit (as `ulimit -v`) that make pictures
// and free them in random order: which makes fail? A picture is made by
// the library alone (ZEVA_CopyRect of a large rectangle from a 64 x 64
// RGB picture, zero beyond it), so the host holds no buffer of its size;
// or, heap, the host's calloc of as many bytes makes it, beside the same
// library at rest: the heap's behaviour, to hold the library's against.
// Each run is a child process of its own (the library fresh in it):
//  - RandomSequences: 300 sequences of 6 to 14 steps (a fixed seed); a
//    step makes an RGB picture of 1 to 300 MiB (uniform in MiB, sides of
//    ratio 3:4 to 4:3) or, with odds 2 in 5 while any is held, frees one
//    of those still held. Each sequence runs in a child under a limit of
//    600 to 900 MiB (drawn per sequence) above the child's address space
//    with the library at rest (ZEVA_Initialize, 2.5 s idle and a
//    ZEVA_GetVersionInfo call), or, above_host, above the host's before
//    ZEVA_Initialize, set then: the same limit in every build, where what
//    the library holds at rest (mappings reserved for its pages too) comes
//    out of it. Counters: sequences, those with a failed make, makes,
//    failed makes, children that failed. Each sequence's outcome goes to a
//    file, a line a sequence: its index, the limit's MiB above its base,
//    the address space at rest, the first step that failed and all that
//    failed ("-": none), then its steps ("m<w>x<h>" and "+" made or "!"
//    failed, with the MiB of address space left before it; "f<k>", the
//    picture made at step k freed).
//  - ThreadsUnderLimit: 4 or 8 host threads, each 400 random steps: a
//    picture made (small, 0.1 to 2 MiB, or large, 2 to 80 MiB, even odds,
//    uniform in MiB within each) or one of its own freed (even odds while
//    it holds one to three; at most three held). Limits: 400 and 600 MiB
//    above the library at rest, and a plain 3000000 KiB (`ulimit -v
//    3000000`, set before ZEVA_Initialize). Counters: failed makes for
//    each of seeds 1, 2 and 3 (a child each), makes over the three, the
//    address space at rest and the limit (seed 1). The threads run side
//    by side, so the counts vary from run to run.
// Goal: the heap's behaviour: no make fails where the heap makes it. The
// figure that says so is a comparison of two sequence files (this build's
// against its heap's, or against another tree's): the sequences whose
// first difference is a step the other made and this one failed (none),
// and the reverse. The library promises it only where the heap had 4 MiB
// to spare, so the comparison says how much the one that made it had.
//
// Options: --sequences_out=PATH (or the environment's SEQUENCES_OUT) names
// the sequence file, by default this program's path with ".sequences"
// appended (with compare-trees.sh, one file a tree beside its program);
// above_host's and heap's have ".above_host" and ".heap" appended to it;
// SEQUENCES=3,17 in the environment runs only those sequences (each with
// its own limit, as in the whole run); --at-once N runs N sequence
// children side by side (4 unless given). Compare two sequence files:
//   ./bench_address_sequences --compare THIS.sequences OTHER.sequences
// (the sequences that differ, with their steps, and the counts).
//
// Only the C interface is used, so the same file builds against any tree's
// libzeva.so for a comparison in one run:
//   g++ -O2 -std=c++17 -Wall -Wextra -I<tree>/include -Ibench bench/bench_address_sequences.cpp
//       -o <tree>/build/bench_address_sequences -L<tree>/build -Wl,-rpath,<tree>/build -lzeva -lbenchmark -lpthread
//   (one line)
// Run by hand: <tree>/build/bench_address_sequences, or against several trees (counts,
// so one repetition does), then a build's file against its heap's (or another tree's):
//   bench/compare-trees.sh --bench bench_address_sequences --out DIR ../base-32d45c2 ../base-62b663b .
//       -- --benchmark_repetitions=1
//   DIR/bench_address_sequences-TREE --compare DIR/bench_address_sequences-TREE.sequences
//       DIR/bench_address_sequences-TREE.sequences.heap
//   (one line each; TREE: the tree's folder name)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "child_scenarios.h"
#include "zeva.h"

namespace {

constexpr unsigned kSequenceSeed = 79;
constexpr int kSequenceCount = 300, kMinSteps = 6, kMaxSteps = 14;
constexpr int kMinAboveMiB = 600, kMaxAboveMiB = 900;
constexpr double kMinPictureMiB = 1, kMaxPictureMiB = 300;
constexpr double kSpareMiB = 4;  // what the library promises the heap's behaviour with
static_assert(kMaxSteps + 2 <= 16, "a sequence's child reports a figure a step and two more");

int g_at_once = 4;
std::string g_sequences_out;

// The process's address space in MiB, read without the heap (a step's
// reading must not move the heap under the limit); 0 if unreadable.
double address_space_mib() {
    char text[4096];
    const int fd = open("/proc/self/status", O_RDONLY);
    if (fd < 0) return 0;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    const char* line = std::strstr(text, "\nVmSize:");
    return line ? std::atof(line + 8) / 1024.0 : 0;
}

void set_limit_mib(double mib) {
    const rlim_t bytes = rlim_t(mib * 1024 * 1024);
    const rlimit limit{bytes, bytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0) skip_child("setrlimit(RLIMIT_AS) refused");
}

// The library at rest: started, its start-up work done, nothing kept. The
// 64 x 64 picture the makes copy from is made first.
ZEVA_ImageHandle library_at_rest() {
    if (ZEVA_Initialize() != ZEVA_SUCCESS) skip_child("ZEVA_Initialize failed");
    ZEVA_ImageHandle small = 0;
    const std::vector<unsigned char> rgb(64 * 64 * 3, 128);
    if (ZEVA_LoadImageFromBuffer(&small, rgb.data(), 64, 64, 64 * 3, ZEVA_LAYOUT_RGB24) != ZEVA_SUCCESS)
        skip_child("the 64 x 64 picture could not be loaded");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const char* text = nullptr;
    ZEVA_GetVersionInfo(&text);
    return small;
}

// The bytes of a w x h RGB picture of the library's: rows padded to 31
// pixels more, in fours.
size_t picture_bytes(int w, int h) { return size_t(4) * ((size_t(w) + 31) / 4) * 3 * size_t(h); }

// A picture of the library's, or of the host's heap.
struct Picture {
    ZEVA_ImageHandle handle = 0;
    void* heap = nullptr;
};

// Makes and frees the pictures: the library's, copied from `small` (zero
// beyond it), or (heap) the host's calloc of as many bytes, for the heap's
// behaviour beside the same library at rest.
struct Pictures {
    bool heap;
    ZEVA_ImageHandle small;

    // False, *out empty, when the picture could not be made.
    bool make(int w, int h, Picture* out) const {
        *out = Picture{};
        if (heap) return (out->heap = std::calloc(picture_bytes(w, h), 1)) != nullptr;
        int r = ZEVA_CreateEmptyImage(&out->handle);
        if (r == ZEVA_SUCCESS) r = ZEVA_CopyRect(small, 0, 0, w - 1, h - 1, out->handle);
        if (r == ZEVA_SUCCESS) return true;
        free(out);
        return false;
    }
    void free(Picture* p) const {
        if (p->handle) ZEVA_FreeImage(p->handle);
        std::free(p->heap);
        *p = Picture{};
    }
};

// Sides of ratio 3:4 to 4:3 for a picture of about `mib` MiB of RGB.
void sides_for(double mib, std::mt19937& rng, int* w, int* h) {
    const double ratio = std::exp(std::uniform_real_distribution<double>(std::log(0.75), std::log(4.0 / 3))(rng));
    const double pixels = mib * 1024 * 1024 / 3;
    *w = std::max(1, int(std::lround(std::sqrt(pixels * ratio))));
    *h = std::max(1, int(std::lround(pixels / *w)));
}

// ------------------------------------------------------------ RandomSequences

struct Step {
    bool make;
    int w, h;   // make
    int freed;  // free: the step whose picture goes
};

struct Sequence {
    int above_mib;
    std::vector<Step> steps;
};

// The 300 sequences, the same in every build.
const std::vector<Sequence>& sequences() {
    static const std::vector<Sequence> all = [] {
        std::mt19937 rng(kSequenceSeed);
        auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        std::vector<Sequence> made(kSequenceCount);
        for (Sequence& s : made) {
            const int n = uniform(kMinSteps, kMaxSteps);
            s.above_mib = uniform(kMinAboveMiB, kMaxAboveMiB);
            std::vector<int> held;
            for (int i = 0; i < n; ++i) {
                if (!held.empty() && uniform(1, 5) <= 2) {
                    const size_t k = size_t(uniform(0, int(held.size()) - 1));
                    s.steps.push_back({false, 0, 0, held[k]});
                    held.erase(held.begin() + long(k));
                    continue;
                }
                Step step{true, 0, 0, -1};
                const double mib = std::uniform_real_distribution<double>(kMinPictureMiB, kMaxPictureMiB)(rng);
                sides_for(mib, rng, &step.w, &step.h);
                s.steps.push_back(step);
                held.push_back(i);
            }
        }
        return made;
    }();
    return all;
}

// Runs a sequence under a limit above the library at rest or, above_host,
// above the host before ZEVA_Initialize (set then, as `ulimit -v` is).
// Figures: bit i of [0] set when step i failed, [1] the address space at
// rest in MiB, [2 + i] the MiB left under the limit before step i.

void run_sequence(double* f, const Sequence& s, bool above_host, bool heap) {
    const double host = address_space_mib();
    if (above_host) set_limit_mib(host + s.above_mib);
    const Pictures pictures{heap, library_at_rest()};
    std::vector<Picture> made(s.steps.size());
    const double rest = address_space_mib();
    const double limit = (above_host ? host : rest) + s.above_mib;
    if (!above_host) set_limit_mib(limit);
    for (size_t i = 0; i < s.steps.size(); ++i) {
        const Step& step = s.steps[i];
        f[2 + i] = limit - address_space_mib();
        if (!step.make)
            pictures.free(&made[size_t(step.freed)]);
        else if (!pictures.make(step.w, step.h, &made[i]))
            f[0] += double(1 << i);
    }
    f[1] = rest;
    for (Picture& p : made) pictures.free(&p);
    ZEVA_FreeImage(pictures.small);
    ZEVA_Finalize();
}

// A sequence's line of the sequence file (`why` set: its child failed).
std::string sequence_line(size_t index, const Sequence& s, const ChildReport& r, const char* why) {
    std::ostringstream line;
    line << index << '\t' << s.above_mib << '\t';
    if (why) {
        line << "-\terror\t-\t" << why;
        return line.str();
    }
    const unsigned failed = unsigned(r.figures[0]);
    std::string list;
    for (size_t i = 0; i < s.steps.size(); ++i)
        if (failed & (1u << i)) list += (list.empty() ? "" : ",") + std::to_string(i);
    char rest[32];
    std::snprintf(rest, sizeof rest, "%.1f", r.figures[1]);
    line << rest << '\t' << (list.empty() ? "-" : list.substr(0, list.find(','))) << '\t' << (list.empty() ? "-" : list)
         << '\t';
    for (size_t i = 0; i < s.steps.size(); ++i) {
        const Step& step = s.steps[i];
        char token[64];
        if (step.make)
            std::snprintf(token, sizeof token, "m%dx%d%c%.1f", step.w, step.h, failed & (1u << i) ? '!' : '+',
                          r.figures[2 + i]);
        else
            std::snprintf(token, sizeof token, "f%d", step.freed);
        line << (i ? " " : "") << token;
    }
    return line.str();
}

// The sequences SEQUENCES names, or all.
std::vector<size_t> chosen_sequences() {
    std::vector<size_t> chosen;
    const char* only = std::getenv("SEQUENCES");
    if (!only || !*only) {
        for (size_t i = 0; i < size_t(kSequenceCount); ++i) chosen.push_back(i);
        return chosen;
    }
    std::istringstream list(only);
    std::string item;
    while (std::getline(list, item, ',')) {
        const int index = std::atoi(item.c_str());
        if (!item.empty() && index >= 0 && index < kSequenceCount) chosen.push_back(size_t(index));
    }
    return chosen;
}

void BM_RandomSequences(benchmark::State& state) {
    const bool above_host = state.range(0) != 0, heap = state.range(1) != 0;
    const std::string path = g_sequences_out + (above_host ? ".above_host" : "") + (heap ? ".heap" : "");
    const std::vector<Sequence>& all = sequences();
    const std::vector<size_t> chosen = chosen_sequences();
    for (auto _ : state) {
        std::vector<std::string> lines(all.size());
        int failing = 0, makes = 0, failed = 0, children_failed = 0;
        std::deque<std::pair<size_t, Child>> running;
        auto finish = [&] {
            const size_t index = running.front().first;
            ChildReport report{};
            const char* why = finish_child(running.front().second, &report);
            running.pop_front();
            lines[index] = sequence_line(index, all[index], report, why);
            for (const Step& step : all[index].steps) makes += step.make ? 1 : 0;
            if (why) {
                ++children_failed;
                std::fprintf(stderr, "sequence %zu: %s\n", index, why);
                return;
            }
            const unsigned bits = unsigned(report.figures[0]);
            failing += bits ? 1 : 0;
            for (unsigned b = bits; b; b &= b - 1) ++failed;
        };
        for (size_t index : chosen) {
            if (running.size() >= size_t(g_at_once)) finish();
            const Child c = start_child([&](double* f) { run_sequence(f, all[index], above_host, heap); });
            if (c.pid < 0) return state.SkipWithError("cannot start a child");
            running.emplace_back(index, c);
        }
        while (!running.empty()) finish();
        std::ofstream out(path);
        out << "# pictures of " << (heap ? "the host's heap" : "the library") << ", limits above "
            << (above_host ? "the host before ZEVA_Initialize" : "the library at rest")
            << "\n# sequence\tabove_MiB\trest_MiB\tfirst_failed\tfailed\tsteps (m<w>x<h>, + made or ! failed, MiB left "
               "before it; f<step freed>)\n";
        for (const std::string& line : lines)
            if (!line.empty()) out << line << '\n';
        if (!out) return state.SkipWithError(("cannot write " + path).c_str());
        state.counters["sequences"] = double(chosen.size());
        state.counters["sequences_failing"] = failing;
        state.counters["makes"] = makes;
        state.counters["failed_makes"] = failed;
        state.counters["children_failed"] = children_failed;
    }
}
BENCHMARK(BM_RandomSequences)
    ->ArgNames({"above_host", "heap"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// ---------------------------------------------------------- ThreadsUnderLimit

constexpr int kThreadSteps = 400, kThreadHeld = 3;
constexpr long kPlainLimitKiB = 3000000;

// One host thread's steps; counts its makes and failed ones.
void thread_steps(const Pictures* pictures, unsigned seed, std::atomic<int>* makes, std::atomic<int>* failed) {
    std::mt19937 rng(seed);
    auto coin = [&] { return std::uniform_int_distribution<int>(0, 1)(rng) == 1; };
    Picture held[kThreadHeld];
    int count = 0;
    for (int i = 0; i < kThreadSteps; ++i) {
        if (count == kThreadHeld || (count > 0 && coin())) {
            const int k = std::uniform_int_distribution<int>(0, count - 1)(rng);
            pictures->free(&held[k]);
            std::swap(held[k], held[--count]);
            continue;
        }
        const bool large = coin();
        const double mib = large ? std::uniform_real_distribution<double>(2, 80)(rng)
                                 : std::uniform_real_distribution<double>(0.1, 2)(rng);
        int w = 0, h = 0;
        sides_for(mib, rng, &w, &h);
        makes->fetch_add(1);
        if (pictures->make(w, h, &held[count]))
            ++count;
        else
            failed->fetch_add(1);
    }
    for (int k = 0; k < count; ++k) pictures->free(&held[k]);
}

// Figures: failed makes, makes, the address space at rest and the limit
// in MiB.
void threads_under_limit(double* f, int threads, int above_mib, bool heap, unsigned seed) {
    const double plain = double(kPlainLimitKiB) / 1024;
    if (above_mib == 0) set_limit_mib(plain);
    const Pictures pictures{heap, library_at_rest()};
    const double rest = address_space_mib();
    const double limit = above_mib == 0 ? plain : rest + above_mib;
    if (above_mib != 0) set_limit_mib(limit);
    std::atomic<int> makes{0}, failed{0};
    std::vector<std::thread> host;
    try {
        for (int t = 0; t < threads; ++t)
            host.emplace_back(thread_steps, &pictures, seed * 1000 + unsigned(t), &makes, &failed);
    } catch (const std::system_error&) {
        skip_child("a host thread could not start");
    }
    for (std::thread& t : host) t.join();
    f[0] = failed.load();
    f[1] = makes.load();
    f[2] = rest;
    f[3] = limit;
    ZEVA_FreeImage(pictures.small);
    ZEVA_Finalize();
}

void BM_ThreadsUnderLimit(benchmark::State& state) {
    const int threads = int(state.range(0)), above_mib = int(state.range(1));
    const bool heap = state.range(2) != 0;
    for (auto _ : state) {
        int makes = 0;
        for (unsigned seed = 1; seed <= 3; ++seed) {
            const Child c = start_child([&](double* f) { threads_under_limit(f, threads, above_mib, heap, seed); });
            if (c.pid < 0) return state.SkipWithError("cannot start a child");
            ChildReport report{};
            if (const char* why = finish_child(c, &report)) return state.SkipWithError(why);
            state.counters["failed_seed" + std::to_string(seed)] = report.figures[0];
            makes += int(report.figures[1]);
            if (seed == 1) {
                state.counters["MiB_rest"] = report.figures[2];
                state.counters["MiB_limit"] = report.figures[3];
            }
        }
        state.counters["makes"] = makes;
    }
}
// above_mib 0: the plain limit of 3000000 KiB.
BENCHMARK(BM_ThreadsUnderLimit)
    ->ArgNames({"threads", "above_mib", "heap"})
    ->ArgsProduct({{4, 8}, {400, 600, 0}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// ------------------------------------------------------------------ --compare

// A sequence's line of a sequence file.
struct Outcome {
    std::string above, failed;  // failed: "error" when the child failed
    std::vector<std::string> steps;
};

// The file's sequences by index, and its first line (what it ran).
bool read_outcomes(const char* path, std::map<int, Outcome>* out, std::string* what) {
    std::ifstream in(path);
    if (!in) return false;
    std::getline(in, *what);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string index, rest, first, steps;
        Outcome o;
        std::getline(fields, index, '\t');
        std::getline(fields, o.above, '\t');
        std::getline(fields, rest, '\t');
        std::getline(fields, first, '\t');
        std::getline(fields, o.failed, '\t');
        std::getline(fields, steps);
        std::istringstream tokens(steps);
        for (std::string t; tokens >> t;) o.steps.push_back(t);
        (*out)[std::atoi(index.c_str())] = o;
    }
    return true;
}

// A make's token "m<w>x<h><+|!><MiB left>": made or not, its MiB, the MiB
// left before it.
bool parse_make(const std::string& token, bool* made, double* mib, double* left) {
    int w = 0, h = 0;
    char result = 0;
    if (std::sscanf(token.c_str(), "m%dx%d%c%lf", &w, &h, &result, left) != 4) return false;
    *made = result == '+';
    *mib = double(picture_bytes(w, h)) / (1024 * 1024);
    return true;
}

std::string joined(const std::vector<std::string>& tokens) {
    std::string s;
    for (const std::string& t : tokens) s += (s.empty() ? "" : " ") + t;
    return s;
}

// Counts the sequences whose first difference is a step one file made and
// the other failed, and lists them with their steps.
int compare(const char* this_path, const char* other_path) {
    std::map<int, Outcome> mine, theirs;
    std::string what_mine, what_theirs;
    if (!read_outcomes(this_path, &mine, &what_mine) || !read_outcomes(other_path, &theirs, &what_theirs)) {
        std::fprintf(stderr, "cannot read %s or %s\n", this_path, other_path);
        return 2;
    }
    std::printf("this:  %s (%s)\nother: %s (%s)\n", this_path, what_mine.c_str(), other_path, what_theirs.c_str());
    int both = 0, errors = 0, this_fails = 0, this_fails_spare = 0, other_fails = 0;
    for (const auto& [index, a] : mine) {
        const auto it = theirs.find(index);
        if (it == theirs.end()) continue;
        const Outcome& b = it->second;
        if (a.failed == "error" || b.failed == "error") {
            ++errors;
            continue;
        }
        ++both;
        for (size_t i = 0; i < a.steps.size() && i < b.steps.size(); ++i) {
            bool made_a = false, made_b = false;
            double mib = 0, left_a = 0, left_b = 0;
            if (!parse_make(a.steps[i], &made_a, &mib, &left_a) || !parse_make(b.steps[i], &made_b, &mib, &left_b) ||
                made_a == made_b)
                continue;
            // What the one that made it had left, less the picture: about
            // what it had to spare.
            const double spare = (made_b ? left_b : left_a) - mib;
            if (made_b) {
                ++this_fails;
                this_fails_spare += spare >= kSpareMiB ? 1 : 0;
            } else {
                ++other_fails;
            }
            // Less than nothing: the one that made it reused address space
            // it held already (the library's own mappings), not headroom.
            char spared[96];
            if (spare >= 0)
                std::snprintf(spared, sizeof spared, "had about %.1f to spare", spare);
            else
                std::snprintf(spared, sizeof spared, "reused address space it held");
            std::printf(
                "sequence %d (limit %s MiB above its base): step %zu, %.1f MiB, %s; left before it: this %.1f, "
                "other %.1f MiB (the one that made it %s)\n  this:  %s\n  other: %s\n",
                index, a.above.c_str(), i, mib, made_b ? "THIS FAILS, the other makes it" : "the other fails it",
                left_a, left_b, spared, joined(a.steps).c_str(), joined(b.steps).c_str());
            break;
        }
    }
    std::printf(
        "sequences in both: %d (and %d where a child failed)\n"
        "first difference a step this fails and the other makes: %d (%d where the other had %.0f MiB to spare)\n"
        "first difference a step the other fails and this makes: %d\n"
        "(a sequence again: SEQUENCES=<index> <program> "
        "--benchmark_filter='RandomSequences/above_host:<0|1>/heap:<0|1>')\n",
        both, errors, this_fails, this_fails_spare, kSpareMiB, other_fails);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--compare") == 0) return compare(argv[2], argv[3]);
    const char* env_out = std::getenv("SEQUENCES_OUT");
    g_sequences_out = env_out && *env_out ? env_out : std::string(argv[0]) + ".sequences";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--sequences_out=", 16) == 0) {
            g_sequences_out = argv[i] + 16;
        } else if (std::strcmp(argv[i], "--at-once") == 0 && i + 1 < argc) {
            g_at_once = std::max(1, std::atoi(argv[++i]));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
