#include "detection/blocked_weights.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "pool/page_memory.h"

namespace blocked_weights {
namespace {

struct FreeValues {
    void operator()(float* p) const noexcept { std::free(p); }
};

struct Entry {
    // Built once, by the first thread that asks, outside the cache's lock:
    // the warm-up regroups several layers side by side. A thread that asks
    // while another builds the copy regroups into its own scratch rather
    // than wait (the builder may have been put off the processor).
    std::mutex building;
    std::atomic<bool> ready{false};
    int count_out = 0, taps = 0;  // set before ready
    // Memory of its own with the pages present in one call (the regrouped
    // copies of the built-in model are 4 MB, a thousand page faults
    // otherwise), apart from the blocks the tensor allocator keeps for the
    // maps of a pass.
    std::unique_ptr<float[], FreeValues> values;
};

struct Cache {
    std::mutex mutex;
    // Kept arrays. Nodes do not move, so an entry stays where it is (and a
    // returned pointer valid) until forget().
    std::unordered_map<const float*, Entry> kept;
};

Cache& cache() {
    static Cache* c = new Cache;  // never destroyed: models may be released during exit
    return *c;
}

}  // namespace

size_t size(int count_out, int taps) {
    if (count_out <= 0 || taps <= 0) return 0;
    return size_t((count_out + kBlock - 1) / kBlock) * size_t(taps) * kBlock;
}

void pack(const float* weights, int count_out, int taps, float* out) {
    const size_t n = size(count_out, taps);
    std::fill_n(out, n, 0.f);
    for (int o = 0; o < count_out; ++o) {
        const float* row = weights + size_t(o) * taps;
        float* dst = out + size_t(o / kBlock) * taps * kBlock + o % kBlock;
        for (int t = 0; t < taps; ++t) dst[size_t(t) * kBlock] = row[t];
    }
}

void keep(const float* weights) {
    if (!weights) return;
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.kept.emplace(std::piecewise_construct, std::forward_as_tuple(weights), std::forward_as_tuple());
}

void forget(const float* weights) {
    if (!weights) return;
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.kept.erase(weights);
}

const float* of(const CNN_Weights& l, std::vector<float>& scratch) {
    const int taps = l.kw * l.kh * l.depth_in;
    const size_t n = size(l.count_out, taps);
    Entry* e = nullptr;
    if (n > 0) {
        Cache& c = cache();
        std::lock_guard<std::mutex> lock(c.mutex);
        auto it = c.kept.find(l.weights);
        if (it != c.kept.end()) e = &it->second;
    }
    if (e) {
        if (!e->ready.load(std::memory_order_acquire)) {
            std::unique_lock<std::mutex> building(e->building, std::try_to_lock);
            if (building.owns_lock() && !e->ready.load(std::memory_order_relaxed)) {
                e->values.reset(static_cast<float*>(page_memory::allocate_present(n * sizeof(float))));
                pack(l.weights, l.count_out, taps, e->values.get());
                e->count_out = l.count_out;
                e->taps = taps;
                e->ready.store(true, std::memory_order_release);
            }
        }
        // a record of another shape over the same array is regrouped apart
        if (e->ready.load(std::memory_order_acquire) && e->count_out == l.count_out && e->taps == taps)
            return e->values.get();
    }
    scratch.resize(n);
    pack(l.weights, l.count_out, taps, scratch.data());
    return scratch.data();
}

}  // namespace blocked_weights
