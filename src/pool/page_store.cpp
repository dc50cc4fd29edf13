#include "pool/page_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Filled as the library loads: no constructor runs for them.
Keeper g_keepers[kMaxKeepers];
std::atomic<int> g_keeperCount{0};

thread_local bool t_givingUnused = false;

int keeper_count() { return std::min(g_keeperCount.load(std::memory_order_acquire), kMaxKeepers); }

// Brings idle_due forward to `due` (not 0) when that is sooner.
void bring_due_forward(int64_t due) {
    int64_t now = idle_due.load(std::memory_order_relaxed);
    while ((now == 0 || due < now) && !idle_due.compare_exchange_weak(now, due, std::memory_order_relaxed)) {
    }
}

void bring_due_forward_to_keepers() {
    for (int k = 0; k < keeper_count(); ++k)
        if (const int64_t due = g_keepers[k].due->load(std::memory_order_relaxed)) bring_due_forward(due);
}

// Asks the keepers whose blocks are due by `now` to give them back.
void release_keepers(Clock::time_point now) {
    for (int k = 0; k < keeper_count(); ++k) {
        const int64_t due = g_keepers[k].due->load(std::memory_order_relaxed);
        if (due != 0 && due <= now.time_since_epoch().count()) g_keepers[k].release(now - kIdleRelease);
    }
}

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
// Mapping slots below the system's limit that a stretch made inaccessible
// inside a region (up to two more mappings) leaves to the host.
constexpr long kSlotsToSpare = 1024;

// Plain pages; huge pages; huge pages in a region of one block's size,
// larger than a huge region, which only blocks larger than that share (a
// smaller block could keep its whole address space mapped).
enum Kind : uint8_t { plain, huge, oversize, kKinds };

struct Region {
    uintptr_t raw = 0;  // the reservation as mapped
    size_t rawBytes = 0;
    uintptr_t base = 0;  // blocks lie in [base, end): aligned to a huge page in huge regions
    uintptr_t end = 0;
    uintptr_t writable = 0;  // stretches cover [base, writable); beyond is reserved without access
    Kind kind = plain;
    size_t busy = 0;  // bytes handed out or kept
};

// clean: writable, no pages present. reserved: inside the writable part
// but made inaccessible again (strict overcommit): no pages, no charge.
enum class State : uint8_t { handed_out, kept, clean, reserved };

// A stretch of a region's writable part. Every byte of it lies in exactly
// one stretch; the last stretch of a region is never a reserved one.
struct Stretch {
    size_t bytes;
    State state;
    Region* region;
    // Kept ones: when the first and the last of their parts were given
    // back (at most kJoinSpan apart).
    Clock::time_point oldest, newest;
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
    Index kept[kKinds], clean[kKinds], reserved[kKinds];
    std::vector<Region*> regions;
    size_t keptBytes = 0;
    size_t handedOut = 0;
    size_t writable = 0;  // bytes of the regions writable: their stretches but the reserved ones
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

// The number a /proc file starts with, -1 if unreadable.
long read_number(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[32];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    long v = 0;
    bool any = false;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i, any = true) v = v * 10 + (text[i] - '0');
    return any ? v : -1;
}

// Whether the process holds more than kSlotsToSpare mappings fewer than
// the system allows (false when either is unknown). Read from /proc: only
// after a burst, under strict overcommit.
bool slots_to_spare() {
    const long limit = read_number("/proc/sys/vm/max_map_count");
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (limit <= 0 || fd < 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    long mappings = 0;
    char chunk[4096];  // host threads may have small stacks
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        mappings += std::count(chunk, chunk + std::max<ssize_t>(n, 0), '\n');
    close(fd);
    return n == 0 && mappings + kSlotsToSpare < limit;
}

std::atomic<int> g_strict{-1};  // -1: not read yet

// What a block of `bytes` takes in a region of that kind: whole huge pages
// or whole pages.
size_t rounded(Kind kind, size_t bytes) {
    return kind != plain ? page_memory::huge_rounded(bytes) : page_memory::page_rounded(bytes);
}

Index* index_of(Store& s, const Stretch& t) {
    switch (t.state) {
        case State::kept: return &s.kept[t.region->kind];
        case State::clean: return &s.clean[t.region->kind];
        case State::reserved: return &s.reserved[t.region->kind];
        case State::handed_out: break;
    }
    return nullptr;
}

void add(Store& s, Stretches::iterator it) {
    if (Index* i = index_of(s, it->second)) i->add({it->second.bytes, it->first});
}

void remove(Store& s, Stretches::iterator it) {
    if (Index* i = index_of(s, it->second)) i->remove({it->second.bytes, it->first});
}

Index* all_indexes(Store& s, size_t i) {
    return i < kKinds       ? &s.kept[i]
           : i < 2 * kKinds ? &s.clean[i - kKinds]
           : i < 3 * kKinds ? &s.reserved[i - 2 * kKinds]
                            : nullptr;
}

// Spare nodes, and room in every index for each stretch there may be after
// one more split, one new region and a split for each spare node. Throws
// std::bad_alloc.
void reserve_room(Store& s) {
    while (s.spare.size() < kSpareNodes) s.spare.emplace(s.spareKeys++, Stretch{0, State::clean, nullptr, {}, {}});
    const size_t n = s.stretches.size() + 2 + kSpareNodes;
    for (size_t k = 0; Index* i = all_indexes(s, k); ++k)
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

// Kept stretches join only when all their parts were given back within
// kJoinSpan: a part given back later would otherwise keep the rest from
// ever going back while the host keeps reusing it.
bool joinable(Stretches::const_iterator a, Stretches::const_iterator b) {
    const Stretch &x = a->second, &y = b->second;
    if (a->first + x.bytes != b->first || x.region != y.region || x.state != y.state || x.state == State::handed_out)
        return false;
    return x.state != State::kept || std::max(x.newest, y.newest) - std::min(x.oldest, y.oldest) <= kJoinSpan;
}

void join_into(Stretch& into, const Stretch& other) {
    into.bytes += other.bytes;
    into.oldest = std::min(into.oldest, other.oldest);
    into.newest = std::max(into.newest, other.newest);
}

// Joins the free stretch `it` (not in an index) with its neighbours where
// they may; returns the joined stretch, not in an index.
Stretches::iterator join(Store& s, Stretches::iterator it) {
    const auto next = std::next(it);
    if (next != s.stretches.end() && joinable(it, next)) {
        remove(s, next);
        join_into(it->second, next->second);
        s.stretches.erase(next);
    }
    if (it != s.stretches.begin()) {
        const auto prev = std::prev(it);
        if (joinable(prev, it)) {
            remove(s, prev);
            join_into(prev->second, it->second);
            s.stretches.erase(it);
            return prev;
        }
    }
    return it;
}

// The free stretch ends its region's writable part.
bool ends_region(const Stretches::const_iterator it) {
    return it->first + it->second.bytes == it->second.region->writable;
}

// The stretch that ends the region's writable part; the map's end when
// none of it is writable.
Stretches::iterator last_stretch(Store& s, const Region& r) {
    if (r.writable == r.base) return s.stretches.end();
    const auto last = std::prev(s.stretches.lower_bound(r.writable));
    return last->second.region == &r ? last : s.stretches.end();
}

bool ends_with(Store& s, const Region& r, State state) {
    const auto last = last_stretch(s, r);
    return last != s.stretches.end() && last->second.state == state;
}

// Reserved stretches that end a region's writable part leave it: they join
// the reservation beyond.
void trim_writable(Store& s, Region& r) {
    while (ends_with(s, r, State::reserved)) {
        const auto last = last_stretch(s, r);
        remove(s, last);
        r.writable = last->first;
        s.stretches.erase(last);
    }
}

// Makes a free stretch (kept or clean) inaccessible again: a mapping
// without access put in its place, which is the only way to give back the
// commit charge of its pages under strict overcommit (MADV_DONTNEED frees
// the pages but not the charge). Advised as the reservation was, so that
// the kernel joins it to its neighbours without access; at the end of a
// region that makes no new mapping. False, with nothing done, when the
// system refused.
bool make_inaccessible(Store& s, Stretches::iterator it) {
    Stretch& t = it->second;
    void* at = reinterpret_cast<void*>(it->first);
    if (mmap(at, t.bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED)
        return false;
#ifdef MADV_HUGEPAGE
    if (t.region->kind != plain) madvise(at, t.bytes, MADV_HUGEPAGE);
#endif
    Region& r = *t.region;
    remove(s, it);
    if (t.state == State::kept) {
        s.keptBytes -= t.bytes;
        r.busy -= t.bytes;
    }
    s.writable -= t.bytes;
    t.state = State::reserved;
    add(s, join(s, it));
    trim_writable(s, r);
    return true;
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

// Free stretches made inaccessible until no more than `limit` writable
// bytes lie beyond the blocks handed out: at the end of a region first
// (no new mapping; of the last only as much as it takes), clean before
// kept, the kept ones longest unused first; then, when `inside` and the
// process has mapping slots to spare, inside regions (up to two mappings
// each, given back when they are taken again), the largest first.
void make_free_inaccessible(Store& s, size_t limit, bool inside) {
    int spare = -1;  // mapping slots to spare: -1 not read yet
    while (s.writable - s.handedOut > limit) {
        Stretches::iterator best = s.stretches.end();
        auto better = [&](Stretches::iterator a, Stretches::iterator b) {
            const Stretch &x = a->second, &y = b->second;
            if (ends_region(a) != ends_region(b)) return ends_region(a);
            if (x.state != y.state) return x.state == State::clean;
            if (x.state == State::kept && x.newest != y.newest) return x.newest < y.newest;
            return x.bytes > y.bytes;
        };
        for (size_t n = 0; n < 2 * kKinds; ++n)  // the kept and the clean ones
            for (const auto& k : all_indexes(s, n)->keys) {
                const auto it = s.stretches.find(k.second);
                if (best == s.stretches.end() || better(it, best)) best = it;
            }
        if (best == s.stretches.end()) return;
        if (!ends_region(best)) {
            if (!inside) return;
            if (spare < 0) spare = slots_to_spare() ? 1 : 0;
            if (spare == 0) return;
        } else {
            const size_t excess = rounded(best->second.region->kind, s.writable - s.handedOut - limit);
            if (excess < best->second.bytes && split(s, best, best->second.bytes - excess)) best = std::next(best);
        }
        if (!make_inaccessible(s, best)) return;
    }
}

// Under strict overcommit, no more writable bytes than kMaxKeptBytes stay
// beyond the blocks handed out.
void hold_charge_to_budget(Store& s) {
    if (strict_overcommit()) make_free_inaccessible(s, kMaxKeptBytes, true);
}

// Under strict overcommit, the clean stretches that end the regions'
// writable parts are made inaccessible (no new mapping): their pages went
// back, and so does their charge.
void release_clean_ends(Store& s) {
    if (!strict_overcommit()) return;
    for (Region* r : s.regions)
        if (ends_with(s, *r, State::clean)) make_inaccessible(s, last_stretch(s, *r));
}

void note_idle_due(Store& s) {
    Clock::time_point newest = Clock::time_point::max();
    for (const Index& i : s.kept)
        for (const auto& k : i.keys) newest = std::min(newest, s.stretches.find(k.second)->second.newest);
    idle_due.store(newest == Clock::time_point::max() ? 0 : (newest + kIdleRelease).time_since_epoch().count(),
                   std::memory_order_relaxed);
    // After the store: a keeper's due noted meanwhile is not lost.
    bring_due_forward_to_keepers();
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
            if (it->second.state == State::clean) s.writable -= it->second.bytes;
            it = s.stretches.erase(it);
        }
        delete region;
        s.regions.erase(s.regions.begin() + std::ptrdiff_t(r));
    }
    if (s.regions.empty()) {
        // Nothing left: the bookkeeping's own room goes too (shutdown).
        for (size_t k = 0; Index* i = all_indexes(s, k); ++k) std::vector<Index::Key>().swap(i->keys);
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
            if (it->second.newest <= limit) purge(s, it);
        }
    release_clean_ends(s);
    hold_charge_to_budget(s);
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
                if (oldest == s.stretches.end() || it->second.oldest < oldest->second.oldest) oldest = it;
            }
        if (oldest == s.stretches.end()) return;
        const size_t excess = rounded(oldest->second.region->kind, s.keptBytes - kMaxKeptBytes);
        if (excess < oldest->second.bytes) split(s, oldest, excess);
        if (!purge(s, oldest)) return;
    }
}

// Hands out the front `need` bytes of the free stretch at `at` (a reserved
// one made writable by the caller).
Block carve(Store& s, uintptr_t at, size_t need) {
    auto it = s.stretches.find(at);
    // take() made nodes spare: a reserved stretch is writable only up to `need`
    if (it->second.bytes > need) split(s, it, need);
    remove(s, it);
    Stretch& t = it->second;
    const bool fresh = t.state != State::kept;
    if (fresh)
        t.region->busy += t.bytes;
    else
        s.keptBytes -= t.bytes;
    if (t.state == State::reserved) s.writable += t.bytes;
    t.state = State::handed_out;
    s.handedOut += t.bytes;
    return {reinterpret_cast<void*>(at), t.bytes, fresh};
}

// The start of the shortest run of adjacent kept stretches of one region
// that together hold `need` bytes, 0 if none (at once when fewer bytes are
// kept: a take does not walk past the blocks handed out for nothing).
uintptr_t kept_run(const Store& s, Kind kind, size_t need) {
    if (s.keptBytes < need) return 0;
    uintptr_t best = 0;
    size_t bestBytes = 0;
    for (auto it = s.stretches.begin(); it != s.stretches.end(); ++it) {
        if (it->second.state != State::kept || it->second.region->kind != kind) continue;
        size_t total = 0;
        for (auto at = it; total < need && at != s.stretches.end() && at->second.state == State::kept &&
                           at->second.region == it->second.region && at->first == it->first + total;
             ++at)
            total += at->second.bytes;
        if (total >= need && (best == 0 || total < bestBytes)) {
            best = it->first;
            bestBytes = total;
        }
    }
    return best;
}

// Hands out the front `need` bytes of the run of kept stretches at `at`;
// what is left of its last stretch stays kept, with its own ages.
Block carve_run(Store& s, uintptr_t at, size_t need) {
    const auto head = s.stretches.find(at);
    remove(s, head);
    while (head->second.bytes < need) {
        const auto next = std::next(head);
        remove(s, next);
        const size_t wanted = need - head->second.bytes;
        head->second.bytes += std::min(wanted, next->second.bytes);
        if (next->second.bytes <= wanted) {
            s.stretches.erase(next);
        } else {
            auto rest = s.stretches.extract(next);
            rest.key() += wanted;
            rest.mapped().bytes -= wanted;
            add(s, s.stretches.insert(std::move(rest)).position);
        }
    }
    head->second.state = State::handed_out;
    s.keptBytes -= need;
    s.handedOut += need;
    return {reinterpret_cast<void*>(at), need, false};
}

// Makes more of the region writable so that a clean stretch of `need`
// bytes ends its writable part. False when the region has no room or the
// system refused. Throws std::bad_alloc.
bool grow(Store& s, Region& r, size_t need) {
    // a clean stretch that ends the writable part joins the new room
    const size_t tail = ends_with(s, r, State::clean) ? last_stretch(s, r)->second.bytes : 0;
    const size_t missing = need - tail, room = r.end - r.writable;
    if (missing > room) return false;
    const size_t step = r.kind != plain ? kHugeGrowth : kPlainGrowth;
    const size_t bytes = std::min(room, std::max(missing, step));
    if (mprotect(reinterpret_cast<void*>(r.writable), bytes, PROT_READ | PROT_WRITE) != 0) return false;
    const auto it = s.stretches.emplace(r.writable, Stretch{bytes, State::clean, &r, {}, {}}).first;
    r.writable += bytes;
    s.writable += bytes;
    add(s, join(s, it));
    return true;
}

// A new region for blocks of `need` bytes, reserved without access. Null
// when the system has no room. Throws std::bad_alloc.
Region* map_region(Store& s, Kind kind, size_t need) {
    const bool hugePages = kind != plain;
    const size_t usable = std::max(hugePages ? kHugeRegionBytes : kPlainRegionBytes, need);
    const size_t rawBytes = usable + (hugePages ? kHugePage : 0);  // room to align the start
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
    r->base = hugePages ? (r->raw + kHugePage - 1) & ~uintptr_t(kHugePage - 1) : r->raw;
    r->end = r->base + usable;
    r->writable = r->base;
    r->kind = kind;
#ifdef MADV_HUGEPAGE
    // The whole reservation, so that its parts keep alike flags (and one
    // mapping each); advice only: without it the blocks still work.
    if (hugePages) madvise(raw, rawBytes, MADV_HUGEPAGE);
#endif
    return r;
}

Block take_locked(Store& s, size_t bytes) {
    const Kind kind = bytes < kHugePage ? plain : bytes <= kHugeRegionBytes ? huge : oversize;
    const size_t need = rounded(kind, std::max<size_t>(bytes, 1));
    reserve_room(s);
    if (const uintptr_t at = s.kept[kind].fit(need)) return carve(s, at, need);
    if (const uintptr_t at = kept_run(s, kind, need)) return carve_run(s, at, need);
    if (const uintptr_t at = s.clean[kind].fit(need)) return carve(s, at, need);
    if (const uintptr_t at = s.reserved[kind].fit(need))
        if (mprotect(reinterpret_cast<void*>(at), need, PROT_READ | PROT_WRITE) == 0) return carve(s, at, need);
    for (Region* r : s.regions)
        if (r->kind == kind && grow(s, *r, need)) return carve(s, s.clean[kind].fit(need), need);
    Region* r = map_region(s, kind, need);
    if (!r) return {};
    if (!grow(s, *r, need)) {
        unmap_empty_regions(s);  // not kept: near the system's limit on mappings it holds a host's slot
        return {};
    }
    return carve(s, s.clean[kind].fit(need), need);
}

}  // namespace

Block take(size_t bytes) noexcept {
    if (bytes > kLargestBlock) return {};
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    release_idle_if_due_locked(s);
    try {
        Block b = take_locked(s, bytes);
        if (!b.p) {
            // No room (address space, commit charge, mapping slots): every
            // kept page goes back, the empty regions are unmapped, the free
            // ends of the others made inaccessible (and, under strict
            // overcommit, what lies free inside them), and once more.
            release_idle_locked(s, Clock::time_point::max());
            make_free_inaccessible(s, 0, strict_overcommit());
            unmap_empty_regions(s);
            b = take_locked(s, bytes);
        }
        return b;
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
    // A block unused for kIdleRelease already (GivingUnused) goes back below.
    const Clock::time_point used = Clock::now() - (t_givingUnused ? kIdleRelease : Clock::duration(0));
    s.handedOut -= it->second.bytes;
    s.keptBytes += it->second.bytes;
    it->second.state = State::kept;
    it->second.oldest = it->second.newest = used;
    add(s, join(s, it));
    bring_due_forward((used + kIdleRelease).time_since_epoch().count());
    keep_within_budget(s);
    hold_charge_to_budget(s);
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
    release_keepers(now);
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    release_idle_locked(s, now - kIdleRelease);
}

void release_kept() noexcept {
    for (int k = 0; k < keeper_count(); ++k) g_keepers[k].release(Clock::time_point::max());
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
    for (const Index& i : s.kept) u.kept_stretches += i.keys.size();
    u.writable = s.writable;
    return u;
}

bool add_keeper(const Keeper& keeper) noexcept {
    const int k = g_keeperCount.load(std::memory_order_relaxed);
    if (k >= kMaxKeepers) return false;
    g_keepers[k] = keeper;
    g_keeperCount.store(k + 1, std::memory_order_release);
    return true;
}

void note_keeper_due(std::atomic<int64_t>& due, Clock::time_point oldest) noexcept {
    const int64_t at = oldest == Clock::time_point::max() ? 0 : (oldest + kIdleRelease).time_since_epoch().count();
    due.store(at, std::memory_order_relaxed);
    if (at != 0) bring_due_forward(at);
}

GivingUnused::GivingUnused() noexcept : outer_(!t_givingUnused) { t_givingUnused = true; }
GivingUnused::~GivingUnused() {
    if (outer_) t_givingUnused = false;
}
bool GivingUnused::active() noexcept { return t_givingUnused; }

bool strict_overcommit() noexcept {
    int strict = g_strict.load(std::memory_order_relaxed);
    if (strict < 0) {
        strict = read_number("/proc/sys/vm/overcommit_memory") == 2 ? 1 : 0;
        g_strict.store(strict, std::memory_order_relaxed);
    }
    return strict == 1;
}

void assume_strict_overcommit(bool strict) noexcept { g_strict.store(strict ? 1 : 0, std::memory_order_relaxed); }

}  // namespace page_store
