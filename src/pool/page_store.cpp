#include "pool/page_store.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "pool/never_destroyed.h"
#include "pool/page_memory.h"

namespace page_store {

std::atomic<int64_t> idle_due{0};

namespace {

using page_memory::kHugePage;
using page_memory::kPage;

// Address space a new region reserves (a larger block gets a region of its
// own size), and the least by which its writable part grows at a time.
constexpr size_t kPlainRegionBytes = size_t(64) << 20;
constexpr size_t kHugeRegionBytes = size_t(256) << 20;
constexpr size_t kPlainGrowth = size_t(2) << 20;
constexpr size_t kHugeGrowth = size_t(8) << 20;
// No block is that large: sizes are rounded without overflow below it.
constexpr size_t kLargestBlock = size_t(1) << 46;

struct Region {
    uintptr_t raw = 0;  // the reservation as mapped
    size_t rawBytes = 0;
    uintptr_t base = 0;  // blocks lie in [base, end): aligned to a huge page in huge regions
    uintptr_t end = 0;
    uintptr_t writable = 0;  // [base, writable) is writable
    bool huge = false;
    size_t busy = 0;  // bytes handed out or kept
};

enum class State : uint8_t { handed_out, kept, clean };

// A stretch of a region's writable part. Every byte of it lies in exactly
// one stretch.
struct Stretch {
    size_t bytes;
    State state;
    Region* region;
    Clock::time_point freed;  // kept ones: when last given back
};
using Stretches = std::map<uintptr_t, Stretch>;

// Free stretches of one state and kind by size, then address. A sorted
// vector whose room is reserved ahead (by take()), so that giving back and
// releasing never allocate.
struct Index {
    using Key = std::pair<size_t, uintptr_t>;
    std::vector<Key> keys;

    void add(Key k) { keys.insert(std::lower_bound(keys.begin(), keys.end(), k), k); }
    void remove(Key k) {
        const auto it = std::lower_bound(keys.begin(), keys.end(), k);
        if (it != keys.end() && *it == k) keys.erase(it);
    }
    // The address of the smallest stretch of at least `bytes`, 0 if none.
    uintptr_t fit(size_t bytes) const {
        const auto it = std::lower_bound(keys.begin(), keys.end(), Key{bytes, 0});
        return it == keys.end() ? 0 : it->second;
    }
};

struct Store {
    std::mutex mutex;
    Stretches stretches;
    Index kept[2], clean[2];  // [huge]
    std::vector<Region*> regions;
    size_t keptBytes = 0;
    size_t handedOut = 0;
    // Nodes for stretches split while giving back, made ahead by take().
    Stretches spare;
    uintptr_t spareKeys = 0;
};

constexpr size_t kSpareNodes = 4;

Store& store() {
    static zeva::NeverDestroyed<Store> s;  // blocks may be given back during exit
    return s.value;
}

// A child of fork() finds the store whole and its mutex free: the forking
// thread holds the mutex across the fork. Registered as the library loads,
// before the handlers that wait for the library's own threads (the
// start-up work's steps, which take pages): fork runs the handlers
// registered first last, so those threads are done with the store before
// it is locked.
__attribute__((constructor)) void hold_store_across_fork() {
    pthread_atfork([] { store().mutex.lock(); }, [] { store().mutex.unlock(); }, [] { store().mutex.unlock(); });
}

// Unloading the library gives back the kept pages and unmaps the regions
// left empty: a host of the C++ families alone never finalises. (At exit
// this runs after every exit handler; blocks still handed out, to threads
// still inside calls, stay whole.)
__attribute__((destructor)) void release_kept_at_unload() { release_kept(); }

// What a block of `bytes` takes in a region of that kind: whole huge pages
// or whole pages.
size_t rounded(bool huge, size_t bytes) {
    return huge ? page_memory::huge_rounded(bytes) : page_memory::page_rounded(bytes);
}

Index* index_of(Store& s, const Stretch& t) {
    if (t.state == State::kept) return &s.kept[t.region->huge];
    if (t.state == State::clean) return &s.clean[t.region->huge];
    return nullptr;
}

void add(Store& s, Stretches::iterator it) {
    if (Index* i = index_of(s, it->second)) i->add({it->second.bytes, it->first});
}

void remove(Store& s, Stretches::iterator it) {
    if (Index* i = index_of(s, it->second)) i->remove({it->second.bytes, it->first});
}

// Spare nodes, and room in every index for each stretch there may be after
// one more split, one new region and a split for each spare node. Throws
// std::bad_alloc.
void reserve_room(Store& s) {
    while (s.spare.size() < kSpareNodes) s.spare.emplace(s.spareKeys++, Stretch{0, State::clean, nullptr, {}});
    const size_t n = s.stretches.size() + 2 + kSpareNodes;
    for (Index* i : {&s.kept[0], &s.kept[1], &s.clean[0], &s.clean[1]})
        if (i->keys.capacity() < n) i->keys.reserve(2 * n);
}

// Splits the free stretch `it` after its first `bytes`, with a spare node:
// the rest becomes a stretch of its own. False, with nothing done, when no
// node is spare.
bool split(Store& s, Stretches::iterator it, size_t bytes) {
    if (s.spare.empty()) return false;
    auto node = s.spare.extract(s.spare.begin());
    remove(s, it);
    node.key() = it->first + bytes;
    node.mapped() = it->second;
    node.mapped().bytes -= bytes;
    it->second.bytes = bytes;
    add(s, s.stretches.insert(std::next(it), std::move(node)));
    add(s, it);
    return true;
}

bool joinable(Stretches::const_iterator a, Stretches::const_iterator b) {
    return a->first + a->second.bytes == b->first && a->second.region == b->second.region &&
           a->second.state == b->second.state && a->second.state != State::handed_out;
}

// Joins the free stretch `it` (not in an index) with its neighbours of the
// same state; returns the joined stretch, not in an index.
Stretches::iterator join(Store& s, Stretches::iterator it) {
    const auto next = std::next(it);
    if (next != s.stretches.end() && joinable(it, next)) {
        remove(s, next);
        it->second.bytes += next->second.bytes;
        it->second.freed = std::max(it->second.freed, next->second.freed);
        s.stretches.erase(next);
    }
    if (it != s.stretches.begin()) {
        const auto prev = std::prev(it);
        if (joinable(prev, it)) {
            remove(s, prev);
            prev->second.bytes += it->second.bytes;
            prev->second.freed = std::max(prev->second.freed, it->second.freed);
            s.stretches.erase(it);
            return prev;
        }
    }
    return it;
}

// Hands a kept stretch's pages back to the system. False if the system
// refused (the stretch stays kept).
bool purge(Store& s, Stretches::iterator it) {
    if (madvise(reinterpret_cast<void*>(it->first), it->second.bytes, MADV_DONTNEED) != 0) return false;
    remove(s, it);
    s.keptBytes -= it->second.bytes;
    it->second.region->busy -= it->second.bytes;
    it->second.state = State::clean;
    add(s, join(s, it));
    return true;
}

void note_idle_due(Store& s) {
    Clock::time_point oldest = Clock::time_point::max();
    for (const Index& i : s.kept)
        for (const auto& k : i.keys) oldest = std::min(oldest, s.stretches.find(k.second)->second.freed);
    idle_due.store(oldest == Clock::time_point::max() ? 0 : (oldest + kIdleRelease).time_since_epoch().count(),
                   std::memory_order_relaxed);
}

// Unmaps the regions that hold nothing. One the system would not unmap
// stays whole (its stretches free) for the next block and the next try.
void unmap_empty_regions(Store& s) {
    for (size_t r = 0; r < s.regions.size();) {
        Region* region = s.regions[r];
        if (region->busy != 0 || munmap(reinterpret_cast<void*>(region->raw), region->rawBytes) != 0) {
            ++r;
            continue;
        }
        auto it = s.stretches.lower_bound(region->base);
        while (it != s.stretches.end() && it->second.region == region) {
            remove(s, it);
            it = s.stretches.erase(it);
        }
        delete region;
        s.regions.erase(s.regions.begin() + std::ptrdiff_t(r));
    }
    if (s.regions.empty()) {
        // Nothing left: the bookkeeping's own room goes too (shutdown).
        for (Index* i : {&s.kept[0], &s.kept[1], &s.clean[0], &s.clean[1]}) std::vector<Index::Key>().swap(i->keys);
        std::vector<Region*>().swap(s.regions);
        Stretches().swap(s.spare);
    }
}

// Store mutex held, as for everything below.
void release_idle_locked(Store& s, Clock::time_point limit) {
    for (Index& i : s.kept)
        // From the back: purging removes only the stretch at hand from
        // this index.
        for (size_t n = i.keys.size(); n-- > 0;) {
            const auto it = s.stretches.find(i.keys[n].second);
            if (it->second.freed <= limit) purge(s, it);
        }
    unmap_empty_regions(s);
    note_idle_due(s);
}

// release_idle_if_due() with the mutex held.
void release_idle_if_due_locked(Store& s) {
    Clock::time_point now;
    if (idle_is_due(now)) release_idle_locked(s, now - kIdleRelease);
}

// Purges the longest unused kept stretches (of the last one, only as much
// as it takes) until no more than kMaxKeptBytes are kept.
void keep_within_budget(Store& s) {
    while (s.keptBytes > kMaxKeptBytes) {
        Stretches::iterator oldest = s.stretches.end();
        for (const Index& i : s.kept)
            for (const auto& k : i.keys) {
                const auto it = s.stretches.find(k.second);
                if (oldest == s.stretches.end() || it->second.freed < oldest->second.freed) oldest = it;
            }
        if (oldest == s.stretches.end()) return;
        const size_t excess = rounded(oldest->second.region->huge, s.keptBytes - kMaxKeptBytes);
        if (excess < oldest->second.bytes) split(s, oldest, excess);
        if (!purge(s, oldest)) return;
    }
}

// Hands out the front `need` bytes of the free stretch at `at`. Throws
// std::bad_alloc before changing anything.
Block carve(Store& s, uintptr_t at, size_t need) {
    const auto it = s.stretches.find(at);
    Stretch& t = it->second;
    if (t.bytes > need) {
        const auto rest =
            s.stretches.emplace_hint(std::next(it), at + need, Stretch{t.bytes - need, t.state, t.region, t.freed});
        remove(s, it);
        add(s, rest);
        t.bytes = need;
    } else {
        remove(s, it);
    }
    const bool fresh = t.state == State::clean;
    if (fresh)
        t.region->busy += need;
    else
        s.keptBytes -= need;
    t.state = State::handed_out;
    s.handedOut += need;
    return {reinterpret_cast<void*>(at), need, fresh};
}

// Makes more of the region writable so that a clean stretch of `need`
// bytes ends its writable part. False when the region has no room or the
// system refused. Throws std::bad_alloc.
bool grow(Store& s, Region& r, size_t need) {
    size_t tail = 0;  // a clean stretch that ends the writable part joins the new room
    if (r.writable > r.base) {
        const auto last = std::prev(s.stretches.lower_bound(r.writable));
        if (last->second.region == &r && last->second.state == State::clean) tail = last->second.bytes;
    }
    const size_t missing = need - tail, room = r.end - r.writable;
    if (missing > room) return false;
    const size_t step = r.huge ? kHugeGrowth : kPlainGrowth;
    const size_t bytes = std::min(room, std::max(missing, step));
    if (mprotect(reinterpret_cast<void*>(r.writable), bytes, PROT_READ | PROT_WRITE) != 0) return false;
    const auto it = s.stretches.emplace(r.writable, Stretch{bytes, State::clean, &r, {}}).first;
    r.writable += bytes;
    add(s, join(s, it));
    return true;
}

// A new region for blocks of `need` bytes, reserved without access. Null
// when the system has no room. Throws std::bad_alloc.
Region* map_region(Store& s, bool huge, size_t need) {
    const size_t usable = std::max(huge ? kHugeRegionBytes : kPlainRegionBytes, need);
    const size_t rawBytes = usable + (huge ? kHugePage : 0);  // room to align the start
    void* raw = mmap(nullptr, rawBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    Region* r = new (std::nothrow) Region;
    try {
        if (!r) throw std::bad_alloc();
        s.regions.push_back(r);
    } catch (...) {
        delete r;
        munmap(raw, rawBytes);
        throw;
    }
    r->raw = reinterpret_cast<uintptr_t>(raw);
    r->rawBytes = rawBytes;
    r->base = huge ? (r->raw + kHugePage - 1) & ~uintptr_t(kHugePage - 1) : r->raw;
    r->end = r->base + usable;
    r->writable = r->base;
    r->huge = huge;
#ifdef MADV_HUGEPAGE
    // The whole reservation, so that its parts keep alike flags (and one
    // mapping each); advice only: without it the blocks still work.
    if (huge) madvise(raw, rawBytes, MADV_HUGEPAGE);
#endif
    return r;
}

Block take_locked(Store& s, size_t bytes) {
    const bool huge = bytes >= kHugePage;
    const size_t need = rounded(huge, std::max<size_t>(bytes, 1));
    reserve_room(s);
    if (const uintptr_t at = s.kept[huge].fit(need)) return carve(s, at, need);
    if (const uintptr_t at = s.clean[huge].fit(need)) return carve(s, at, need);
    for (Region* r : s.regions)
        if (r->huge == huge && grow(s, *r, need)) return carve(s, s.clean[huge].fit(need), need);
    Region* r = map_region(s, huge, need);
    if (!r) return {};
    if (!grow(s, *r, need)) {
        unmap_empty_regions(s);  // not kept: near the system's limit on mappings it holds a host's slot
        return {};
    }
    return carve(s, s.clean[huge].fit(need), need);
}

}  // namespace

Block take(size_t bytes) noexcept {
    if (bytes > kLargestBlock) return {};
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    release_idle_if_due_locked(s);
    try {
        return take_locked(s, bytes);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

bool give(void* p) noexcept {
    if (!p || reinterpret_cast<uintptr_t>(p) % kPage != 0) return false;
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.stretches.find(reinterpret_cast<uintptr_t>(p));
    if (it == s.stretches.end() || it->second.state != State::handed_out) return false;
    const Clock::time_point now = Clock::now();
    s.handedOut -= it->second.bytes;
    s.keptBytes += it->second.bytes;
    it->second.state = State::kept;
    it->second.freed = now;
    add(s, join(s, it));
    if (idle_due.load(std::memory_order_relaxed) == 0)
        idle_due.store((now + kIdleRelease).time_since_epoch().count(), std::memory_order_relaxed);
    keep_within_budget(s);
    release_idle_if_due_locked(s);
    return true;
}

size_t room(const void* p) noexcept {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.stretches.find(reinterpret_cast<uintptr_t>(p));
    return it != s.stretches.end() && it->second.state == State::handed_out ? it->second.bytes : 0;
}

void release_idle(Clock::time_point now) noexcept {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    release_idle_locked(s, now - kIdleRelease);
}

void release_kept() noexcept {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    release_idle_locked(s, Clock::time_point::max());
}

Usage usage() noexcept {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    Usage u;
    u.regions = s.regions.size();
    u.handed_out = s.handedOut;
    u.kept = s.keptBytes;
    u.kept_stretches = s.kept[0].keys.size() + s.kept[1].keys.size();
    return u;
}

}  // namespace page_store
