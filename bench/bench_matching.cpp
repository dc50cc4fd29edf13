// Template matching against the hardware's limits, side by side in one run:
//  - list against list (1,000 x 10,000 templates), pairs per second on one
//    thread and on all, next to OpenBLAS's cblas_sgemm on the same float32
//    descriptors (when the build found OpenBLAS);
//  - one probe against 1,000,000 templates, next to a plain read of the same
//    bytes on as many threads (and OpenBLAS's cblas_sgemv);
//  - one probe against a tracker memory of 100,000 records.
// The last argument of each case is the thread count, 0 for all. Run the
// OpenBLAS cases with OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset, so that
// it picks its kernels for this processor.
#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "bench_threads.h"
#include "zeva.h"

#ifdef ZEVA_HAVE_OPENBLAS
#include <cblas.h>
#endif

namespace {

std::vector<ZEVA_FaceTemplate2> RandomTemplates(int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0, 1);
    std::vector<ZEVA_FaceTemplate2> list(static_cast<size_t>(count));
    for (auto& t : list) {
        std::memcpy(t.magic, "zeva", 4);
        t.version = 3;
        t.size = 1040;
        t.norm = 100;
        double sum = 0;
        for (float& v : t.descriptor) {
            v = n(rng);
            sum += double(v) * v;
        }
        for (float& v : t.descriptor) v = float(v / std::sqrt(sum));
    }
    return list;
}

// The lists of the comparison, made once for all cases.
const std::vector<ZEVA_FaceTemplate2>& ListA() {
    static const auto list = RandomTemplates(1000, 1);
    return list;
}
const std::vector<ZEVA_FaceTemplate2>& ListB() {
    static const auto list = RandomTemplates(10000, 2);
    return list;
}
const std::vector<ZEVA_FaceTemplate2>& Gallery() {
    static const auto list = RandomTemplates(1000000, 3);
    return list;
}

#ifdef ZEVA_HAVE_OPENBLAS
// The descriptors alone, one row each: what a matrix library is given.
std::vector<float> Descriptors(const std::vector<ZEVA_FaceTemplate2>& list) {
    std::vector<float> rows(list.size() * ZEVA_TEMPLATE_DESCRIPTOR_LENGTH);
    for (size_t i = 0; i < list.size(); ++i)
        std::memcpy(&rows[i * ZEVA_TEMPLATE_DESCRIPTOR_LENGTH], list[i].descriptor, sizeof list[i].descriptor);
    return rows;
}
#endif

int ThreadsOf(const benchmark::State& state, int arg) { return threads_of(state.range(arg)); }

void MatchLists(benchmark::State& state) {
    const int threads = ThreadsOf(state, 0);
    ZEVA_SetNumThreads(threads);
    const auto &a = ListA(), &b = ListB();
    std::vector<float> out(a.size() * b.size());
    for (auto _ : state) ZEVA_MatchMultipleFaces(a.data(), int(a.size()), b.data(), int(b.size()), out.data());
    state.counters["pairs_per_s"] = benchmark::Counter(double(a.size()) * double(b.size()) * double(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(MatchLists)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef ZEVA_HAVE_OPENBLAS
// C = A x B^T on the same descriptors: the dot products only, no table.
void OpenBlasLists(benchmark::State& state) {
    openblas_set_num_threads(ThreadsOf(state, 0));
    const std::vector<float> a = Descriptors(ListA()), b = Descriptors(ListB());
    const int m = int(ListA().size()), n = int(ListB().size()), k = ZEVA_TEMPLATE_DESCRIPTOR_LENGTH;
    std::vector<float> c(size_t(m) * size_t(n));
    for (auto _ : state)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(),
                    n);
    state.counters["pairs_per_s"] =
        benchmark::Counter(double(m) * double(n) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(OpenBlasLists)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// One probe against the gallery.
void SearchGallery(benchmark::State& state) {
    const int threads = ThreadsOf(state, 0);
    ZEVA_SetNumThreads(threads);
    const auto& g = Gallery();
    const ZEVA_FaceTemplate2 probe = ListA()[0];
    std::vector<float> out(g.size());
    for (auto _ : state) ZEVA_MatchMultipleFaces(&probe, 1, g.data(), int(g.size()), out.data());
    state.counters["templates_per_s"] =
        benchmark::Counter(double(g.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["GB_per_s"] = benchmark::Counter(
        double(g.size() * sizeof(ZEVA_FaceTemplate2)) * 1e-9 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(SearchGallery)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bound of a search: every byte of the gallery read once and summed,
// on as many threads, each a contiguous share.
__attribute__((target("avx2"))) uint64_t SumBytes(const uint8_t* p, size_t bytes) {
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 128 <= bytes; i += 128) {
        s0 = _mm256_add_epi64(s0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
        s1 = _mm256_add_epi64(s1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
        s2 = _mm256_add_epi64(s2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
        s3 = _mm256_add_epi64(s3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes),
                       _mm256_add_epi64(_mm256_add_epi64(s0, s1), _mm256_add_epi64(s2, s3)));
    uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i < bytes; ++i) sum += p[i];
    return sum;
}

void ReadGallery(benchmark::State& state) {
    const int threads = ThreadsOf(state, 0);
    const auto& g = Gallery();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(g.data());
    const size_t total = g.size() * sizeof(ZEVA_FaceTemplate2);
    std::vector<uint64_t> sums(static_cast<size_t>(threads), 0);
    for (auto _ : state) {
        std::vector<std::thread> workers;
        for (int t = 1; t < threads; ++t)
            workers.emplace_back([&, t] {
                const size_t from = total * size_t(t) / size_t(threads), to = total * size_t(t + 1) / size_t(threads);
                sums[size_t(t)] = SumBytes(bytes + from, to - from);
            });
        sums[0] = SumBytes(bytes, total / size_t(threads));
        for (auto& w : workers) w.join();
        benchmark::DoNotOptimize(sums.data());
    }
    state.counters["GB_per_s"] =
        benchmark::Counter(double(total) * 1e-9 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(ReadGallery)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef ZEVA_HAVE_OPENBLAS
// The gallery's descriptors times the probe: a matrix-vector product.
void OpenBlasSearch(benchmark::State& state) {
    openblas_set_num_threads(ThreadsOf(state, 0));
    const std::vector<float> g = Descriptors(Gallery());
    const int n = int(Gallery().size()), k = ZEVA_TEMPLATE_DESCRIPTOR_LENGTH;
    const ZEVA_FaceTemplate2 probe = ListA()[0];
    std::vector<float> out(size_t(n), 0.0f);
    for (auto _ : state)
        cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, 1.0f, g.data(), k, probe.descriptor, 1, 0.0f, out.data(), 1);
    state.counters["GB_per_s"] = benchmark::Counter(
        double(g.size() * sizeof(float)) * 1e-9 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(OpenBlasSearch)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// One probe against a tracker memory of 100,000 records (each template sits
// in a record of the tracker's, so the memory is read with gaps); compare
// with ReadGallery's rate for its 1040 bytes a record.
void SearchTrackerMemory(benchmark::State& state) {
    const int threads = ThreadsOf(state, 0);
    ZEVA_SetNumThreads(threads);
    ZEVA_TrackerHandle h = 0;
    ZEVA_CreateTracker(&h);
    ZEVA_SetTrackerParameter(h, "MemoryLimit", "1000000");
    const int records = 100000;
    const auto& g = Gallery();
    for (int i = 0; i < records; ++i) {
        int64_t id = 0;
        ZEVA_TrackerCreateID(h, &g[size_t(i)], &id, nullptr);
    }
    const ZEVA_FaceTemplate2 probe = ListA()[0];
    TIDSimilarity out[64];
    int64_t count = 0;
    for (auto _ : state) ZEVA_TrackerMatchFaces(h, &probe, out, &count, sizeof out, 0.5f);
    state.counters["GB_per_s"] = benchmark::Counter(
        double(records) * sizeof(ZEVA_FaceTemplate2) * 1e-9 * double(state.iterations()), benchmark::Counter::kIsRate);
    ZEVA_FreeTracker(h);
}
BENCHMARK(SearchTrackerMemory)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void MatchOnePair(benchmark::State& state) {
    const auto a = RandomTemplates(2, 3);
    float similarity = 0;
    for (auto _ : state) {
        ZEVA_MatchFaces(&a[0], &a[1], &similarity);
        benchmark::DoNotOptimize(similarity);
    }
}
BENCHMARK(MatchOnePair);

}  // namespace

// The library is started once for all cases, and its start-up work in the
// background (the detector's warm-up) is left to finish before the first
// case, so that it does not run beside the measurements.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ZEVA_Initialize();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ZEVA_Finalize();
    return 0;
}
