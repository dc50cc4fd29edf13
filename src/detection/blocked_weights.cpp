#include "detection/blocked_weights.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "pool/never_destroyed.h"
#include "pool/page_memory.h"

namespace blocked_weights {
namespace {

struct FreeValues {
    size_t bytes = 0;
    void operator()(float* p) const noexcept { page_memory::release(p, bytes); }
};

std::unique_ptr<float[], FreeValues> present_floats(size_t n) {
    return {static_cast<float*>(page_memory::allocate_present(n * sizeof(float))), FreeValues{n * sizeof(float)}};
}

struct Entry {
    // Built once, by the first thread that asks, outside the cache's lock:
    // the warm-up regroups several layers side by side. A thread that asks
    // while another builds the copy regroups into its own scratch rather
    // than wait (the builder may have been put off the processor).
    std::mutex building;
    std::atomic<bool> ready{false};
    int count_out = 0, taps = 0;  // set before ready
    // Pages present in one call (the regrouped copies of the built-in model
    // are 4 MB, a thousand page faults otherwise).
    std::unique_ptr<float[], FreeValues> values;
};

// A joined copy of two kept layers.
struct Joined {
    int count_out = 0, taps = 0;
    std::unique_ptr<float[], FreeValues> values;
};

struct Cache {
    std::mutex mutex;
    // Kept arrays. Nodes do not move, so an entry stays where it is (and a
    // returned pointer valid) until forget().
    std::unordered_map<const float*, Entry> kept;
    // Joined copies by their first layer's array, with the second's (built
    // under the mutex).
    std::unordered_map<const float*, std::pair<const float*, Joined>> joined;
};

Cache& cache() {
    static zeva::NeverDestroyed<Cache> c;  // a pass may run during exit
    return c.value;
}

}  // namespace

size_t size(int count_out, int taps) {
    if (count_out <= 0 || taps <= 0) return 0;
    return size_t((count_out + kBlock - 1) / kBlock) * size_t(taps) * kBlock;
}

void pack_into(const float* weights, int count_out, int taps, int first, float* out) {
    for (int o = 0; o < count_out; ++o) {
        const float* row = weights + size_t(o) * taps;
        const int c = first + o;
        float* dst = out + size_t(c / kBlock) * taps * kBlock + c % kBlock;
        for (int t = 0; t < taps; ++t) dst[size_t(t) * kBlock] = row[t];
    }
}

void pack(const float* weights, int count_out, int taps, float* out) {
    std::fill_n(out, size(count_out, taps), 0.f);
    pack_into(weights, count_out, taps, 0, out);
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
    for (auto it = c.joined.begin(); it != c.joined.end();)
        it = it->first == weights || it->second.first == weights ? c.joined.erase(it) : std::next(it);
}

void forget_all() {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    std::unordered_map<const float*, Entry>().swap(c.kept);
    std::unordered_map<const float*, std::pair<const float*, Joined>>().swap(c.joined);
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
                e->values = present_floats(n);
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

const float* of_joined(const CNN_Weights& a, const CNN_Weights& b, std::vector<float>& scratch) {
    const int taps = a.kw * a.kh * a.depth_in;
    const int count = a.count_out + b.count_out;
    const size_t n = size(count, taps);
    auto fill = [&](float* out) {
        std::fill_n(out, n, 0.f);
        pack_into(a.weights, a.count_out, taps, 0, out);
        pack_into(b.weights, b.count_out, taps, a.count_out, out);
    };
    {
        Cache& c = cache();
        std::lock_guard<std::mutex> lock(c.mutex);
        if (n > 0 && c.kept.count(a.weights) && c.kept.count(b.weights)) {
            auto it = c.joined.find(a.weights);
            if (it == c.joined.end()) {
                Joined e;
                e.count_out = count;
                e.taps = taps;
                e.values = present_floats(n);
                fill(e.values.get());
                it = c.joined.emplace(a.weights, std::make_pair(b.weights, std::move(e))).first;
            }
            // another partner or shape over the same array is regrouped apart
            const Joined& e = it->second.second;
            if (it->second.first == b.weights && e.count_out == count && e.taps == taps) return e.values.get();
        }
    }
    scratch.resize(n);
    fill(scratch.data());
    return scratch.data();
}

}  // namespace blocked_weights
