#include "pool/large_buffers.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "pool/never_destroyed.h"
#include "pool/page_memory.h"

namespace large_buffers {

std::atomic<int64_t> idle_due{0};

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPage = 4096;

struct Kept {
    void* p;
    size_t capacity;
    Clock::time_point released;
};

struct Store {
    std::mutex mutex;
    std::unordered_map<void*, size_t> handed_out;  // mapping -> its capacity
    std::vector<Kept> kept;                        // oldest release first
    size_t kept_bytes = 0;
};

Store& store() {
    // Never destroyed: images may be freed during exit. A child of fork()
    // finds the mutex free: the forking thread holds it across the fork.
    static zeva::NeverDestroyed<Store> s;
    static const bool handlers = [] {
        pthread_atfork([] { store().mutex.lock(); }, [] { store().mutex.unlock(); },
                       [] { store().mutex.unlock(); });
        return true;
    }();
    (void)handlers;
    return s.value;
}

// A kept buffer serves a request of up to a quarter less than it holds, so
// pictures of nearly the same size (a camera's, rotated ones) share buffers
// without a small request holding a much larger buffer.
bool serves(size_t capacity, size_t rounded) { return capacity >= rounded && capacity - rounded <= rounded / 4; }

static_assert(kLargeBuffer == page_memory::kHugePage, "large buffers are whole huge pages");

void* map_buffer(size_t capacity) {
    void* p = page_memory::map(capacity);
    // One call instead of a fault per page where huge pages are not offered.
    if (p) page_memory::make_present(p, capacity);
    return p;
}

// After every change of the kept list. Store mutex held.
void note_idle_due(const Store& s) {
    idle_due.store(s.kept.empty() ? 0 : (s.kept.front().released + kIdleRelease).time_since_epoch().count(),
                   std::memory_order_relaxed);
}

void unmap_all(const std::vector<Kept>& victims) {
    for (const Kept& k : victims) munmap(k.p, k.capacity);
}

// Moves the kept buffers released before `limit` into victims. Store mutex held.
void take_idle(Store& s, Clock::time_point limit, std::vector<Kept>& victims) {
    size_t n = 0;
    while (n < s.kept.size() && s.kept[n].released < limit) ++n;
    for (size_t i = 0; i < n; ++i) {
        s.kept_bytes -= s.kept[i].capacity;
        victims.push_back(s.kept[i]);
    }
    s.kept.erase(s.kept.begin(), s.kept.begin() + std::ptrdiff_t(n));
}

// A large buffer: a kept one that serves the request, else a new mapping.
// `fresh` tells whether its pages are new (zero) ones.
void* take(size_t bytes, bool& fresh) {
    const size_t rounded = page_memory::mapped_size(bytes);
    Store& s = store();
    std::vector<Kept> victims;
    void* p = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        take_idle(s, Clock::now() - kIdleRelease, victims);
        size_t best = s.kept.size();
        for (size_t i = 0; i < s.kept.size(); ++i)
            if (serves(s.kept[i].capacity, rounded) && (best == s.kept.size() || s.kept[i].capacity < s.kept[best].capacity))
                best = i;
        if (best < s.kept.size()) {
            p = s.kept[best].p;
            s.kept_bytes -= s.kept[best].capacity;
            s.handed_out.emplace(p, s.kept[best].capacity);
            s.kept.erase(s.kept.begin() + std::ptrdiff_t(best));
        }
        note_idle_due(s);
    }
    unmap_all(victims);
    fresh = p == nullptr;
    if (p) return p;
    p = map_buffer(rounded);
    if (!p) return nullptr;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.handed_out.emplace(p, rounded);
    return p;
}

}  // namespace

bool mapped(size_t bytes) { return bytes >= kLargeBuffer || page_memory::own_pages(bytes); }

void* allocate(size_t bytes) {
    if (!mapped(bytes)) return std::malloc(bytes ? bytes : 1);
    bool fresh = false;
    return take(bytes, fresh);
}

void* allocate_zeroed(size_t bytes) {
    if (!mapped(bytes)) return std::calloc(bytes ? bytes : 1, 1);
    bool fresh = false;
    void* p = take(bytes, fresh);
    if (p && !fresh) std::memset(p, 0, bytes);
    return p;
}

void release(void* p) {
    // Every mapped buffer starts on a page boundary; what malloc hands out
    // seldom does, so most pointers skip the lock.
    if (reinterpret_cast<uintptr_t>(p) % kPage != 0) {
        std::free(p);
        return;
    }
    if (!p) return;
    Store& s = store();
    size_t capacity = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.handed_out.find(p);
        if (it != s.handed_out.end()) {
            capacity = it->second;
            s.handed_out.erase(it);
        }
    }
    if (capacity == 0) {
        std::free(p);
        return;
    }
    std::vector<Kept> victims;
    if (capacity > kMaxKeptBytes) {
        victims.push_back({p, capacity, Clock::now()});
    } else {
        std::lock_guard<std::mutex> lock(s.mutex);
        const Clock::time_point now = Clock::now();
        take_idle(s, now - kIdleRelease, victims);
        // Room is made by handing back the oldest: the newest is the
        // likeliest to be asked for again.
        size_t n = 0;
        while (n < s.kept.size() &&
               (s.kept.size() - n + 1 > kMaxKeptBuffers || s.kept_bytes + capacity > kMaxKeptBytes)) {
            s.kept_bytes -= s.kept[n].capacity;
            victims.push_back(s.kept[n]);
            ++n;
        }
        s.kept.erase(s.kept.begin(), s.kept.begin() + std::ptrdiff_t(n));
        s.kept.push_back({p, capacity, now});
        s.kept_bytes += capacity;
        note_idle_due(s);
    }
    unmap_all(victims);
}

void release_idle(std::chrono::steady_clock::time_point now) {
    Store& s = store();
    std::vector<Kept> victims;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        take_idle(s, now - kIdleRelease, victims);
        note_idle_due(s);
    }
    unmap_all(victims);
}

void release_kept() {
    release_idle(Clock::time_point::max() - kIdleRelease);
    // The store's own room too, once nothing is handed out (shutdown).
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.handed_out.empty()) std::unordered_map<void*, size_t>().swap(s.handed_out);
    if (s.kept.empty()) std::vector<Kept>().swap(s.kept);
}

size_t kept_buffers() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.kept.size();
}

size_t kept_bytes() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.kept_bytes;
}

}  // namespace large_buffers
