#include "detection/tensor_store.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "pool/never_destroyed.h"
#include "pool/page_store.h"

namespace tensor_store {
namespace {

constexpr size_t kMaxKeptFloats = size_t(32) << 20 >> 2;  // 32 MB
constexpr size_t kMaxKept = 24;
constexpr size_t kKeepFrom = 4096;  // floats; smaller maps are cheap to allocate

using Clock = page_store::Clock;

// Buffers kept between layers and passes. One unused for
// page_store::kIdleRelease goes back with the library's other kept pages
// (this store is a keeper of the page store's).
struct Kept {
    Values values;
    Clock::time_point given;
};

std::mutex g_mutex;
zeva::NeverDestroyed<std::vector<Kept>> g_keptStorage;
std::vector<Kept>& g_kept = g_keptStorage.value;  // guarded by g_mutex
size_t g_keptFloats = 0;
std::atomic<int64_t> g_due{0};  // when the longest unused buffer is due to go; 0: none kept

void release_unused(Clock::time_point unusedSince) {
    std::vector<Kept> drop;
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        page_store::move_unused(g_kept, unusedSince, g_due, drop);
        for (const Kept& d : drop) g_keptFloats -= d.values.capacity();
    } catch (const std::bad_alloc&) {
        return;  // kept for the next try
    }
    page_store::GivingUnused unused;  // their pages go back at once
    drop.clear();
}

__attribute__((constructor)) void keep_for_the_page_store() { page_store::add_keeper({&g_due, release_unused}); }

}  // namespace

namespace {

Values take_kept(size_t n) {
    Values v;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // the smallest kept buffer that is large enough
        size_t best = g_kept.size();
        for (size_t i = 0; i < g_kept.size(); ++i)
            if (g_kept[i].values.capacity() >= n &&
                (best == g_kept.size() || g_kept[i].values.capacity() < g_kept[best].values.capacity()))
                best = i;
        if (best != g_kept.size()) {
            v.swap(g_kept[best].values);
            g_kept.erase(g_kept.begin() + ptrdiff_t(best));
            g_keptFloats -= v.capacity();
        }
    }
    return v;
}

}  // namespace

Values take(size_t n) {
    Values v = take_kept(n);
    v.assign(n, 0.f);
    return v;
}

Values take_for_overwrite(size_t n) {
    Values v = take_kept(n);
    v.resize(n);  // keeps the old values; new ones are left as they are (TensorAllocator)
    return v;
}

void give(Values& v) {
    Values mine;
    mine.swap(v);
    const size_t cap = mine.capacity();
    if (cap < kKeepFrom) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_kept.size() >= kMaxKept || g_keptFloats + cap > kMaxKeptFloats) return;
    const Clock::time_point now = Clock::now();
    g_kept.push_back({std::move(mine), now});
    g_keptFloats += cap;
    page_store::note_kept(g_due, now);
}

std::vector<size_t> unserved(const size_t* floats, size_t count) {
    // Largest first, each matched with the smallest kept buffer still free
    // that holds it.
    std::vector<size_t> wanted;
    for (size_t i = 0; i < count; ++i)
        if (floats[i] >= kKeepFrom) wanted.push_back(floats[i]);
    std::sort(wanted.begin(), wanted.end(), [](size_t a, size_t b) { return a > b; });
    std::vector<size_t> missing;
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<bool> claimed(g_kept.size(), false);
    for (size_t n : wanted) {
        size_t best = g_kept.size();
        for (size_t i = 0; i < g_kept.size(); ++i)
            if (!claimed[i] && g_kept[i].values.capacity() >= n &&
                (best == g_kept.size() || g_kept[i].values.capacity() < g_kept[best].values.capacity()))
                best = i;
        if (best == g_kept.size()) missing.push_back(n);
        else claimed[best] = true;
    }
    return missing;
}

void keep_written(size_t n) {
    Values v;
    v.assign(n, 0.f);  // written, not only mapped: the first write to a page is what costs
    give(v);
}

void reserve(const size_t* floats, size_t count) {
    for (size_t n : unserved(floats, count)) keep_written(n);
}

bool holds_nothing() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_kept.empty()) return false;
    }
    return tensor_memory::kept_bytes() == 0;
}

void clear() {
    {
        std::vector<Kept> drop;
        std::lock_guard<std::mutex> lock(g_mutex);
        drop.swap(g_kept);
        g_keptFloats = 0;
        g_due.store(0, std::memory_order_relaxed);
    }
    tensor_memory::release_kept();
}

}  // namespace tensor_store

namespace {

// A tensor of the given shape whose data is taken from the store by take.
template <class Take>
Tensor3 shaped_tensor(int depth, int width, int height, int layout, PointT<int> valid, Take take) {
    Tensor3 t;
    t.depth = depth;
    t.width = width;
    t.height = height;
    t.layout = layout;
    t.valid = valid;
    t.data = take(size_t(depth) * size_t(width) * size_t(height));
    return t;
}

}  // namespace

Tensor3 stored_tensor(int depth, int width, int height, int layout, PointT<int> valid) {
    return shaped_tensor(depth, width, height, layout, valid, tensor_store::take);
}

Tensor3 stored_tensor_for_overwrite(int depth, int width, int height, int layout, PointT<int> valid) {
    return shaped_tensor(depth, width, height, layout, valid, tensor_store::take_for_overwrite);
}
