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
// How long a count of the process's mappings is trusted.
constexpr std::chrono::seconds kSlotsReadEvery{1};

// Plain pages; huge pages; huge pages in a region of one block's size,
// larger than a huge region, whose fresh pages only blocks larger than
// that take (a smaller block could keep its whole address space mapped;
// it reuses kept pages there, which a take with no room gives back).
enum Kind : uint8_t { plain, huge, oversize, kKinds };

// A region's address space is [base, end): stretches cover its writable
// part [base, writable) but for holes (unmapped), and [writable, end) is
// the reserve, mapped without access, into which it grows.
struct Region {
    uintptr_t base = 0;  // aligned to a huge page in huge regions
    uintptr_t end = 0;
    uintptr_t writable = 0;
    Kind kind = plain;
    size_t busy = 0;       // bytes handed out or kept
    size_t stretches = 0;  // the map's stretches that lie in it (others' regions may lie in its holes)
};

// clean: writable, no pages present.
enum class State : uint8_t { handed_out, kept, clean };

struct Stretch {
    size_t bytes;
    State state;
    Region* region;
    Clock::time_point used;  // kept ones: when the block was given back
};
using Stretches = std::map<uintptr_t, Stretch>;

struct Key {
    size_t bytes;
    uintptr_t at;
    Region* region;
};

// Free stretches of one state and kind, by size then address, or by
// address alone: a sorted vector whose room take() reserves ahead.
template <bool bySize>
struct Index {
    std::vector<Key> keys;

    static bool before(const Key& a, const Key& b) {
        return bySize && a.bytes != b.bytes ? a.bytes < b.bytes : a.at < b.at;
    }
    void add(const Key& k) { keys.insert(std::lower_bound(keys.begin(), keys.end(), k, before), k); }
    void remove(const Key& k) {
        const auto it = std::lower_bound(keys.begin(), keys.end(), k, before);
        if (it != keys.end() && it->at == k.at) keys.erase(it);
    }
    // The address of the smallest stretch of at least `bytes`, 0 if none.
    uintptr_t fit(size_t bytes) const {
        const auto it = std::lower_bound(keys.begin(), keys.end(), Key{bytes, 0, nullptr}, before);
        return it == keys.end() ? 0 : it->at;
    }
};
using BySize = Index<true>;
using ByAddress = Index<false>;

struct Store {
    std::mutex mutex;
    Stretches stretches;
    BySize kept[kKinds], clean[kKinds];
    ByAddress keptByAddress[kKinds];  // for runs of kept stretches side by side
    std::vector<Region*> regions;
    size_t keptBytes = 0;
    size_t handedOut = 0;
    size_t writable = 0;  // bytes of the stretches
    // Nodes for stretches split while giving back, made ahead by take().
    Stretches spare;
    uintptr_t spareKeys = 0;
    // Mapping slots the process had to spare when last read, less the
    // holes made since; when that was read.
    long slotsLeft = 0;
    Clock::time_point slotsRead;
    bool slotsKnown = false;
    bool slotsShort = false;  // the budget waits for a hole no slot is spare for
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
    pthread_atfork([] { store().mutex.lock(); }, [] { store().mutex.unlock(); },
                   [] {
                       store().slotsKnown = false;  // the child's mappings are counted anew
                       store().mutex.unlock();
                   });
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

// How many more mappings the system allows the process, 0 when unknown.
long read_slots_left() {
    const long limit = read_number("/proc/sys/vm/max_map_count");
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (limit <= 0 || fd < 0) {
        if (fd >= 0) close(fd);
        return 0;
    }
    long mappings = 0;
    char chunk[4096];  // host threads may have small stacks
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        mappings += std::count(chunk, chunk + std::max<ssize_t>(n, 0), '\n');
    close(fd);
    return n == 0 ? std::max(0L, limit - mappings) : 0;
}

// Whether a hole may be made: the process keeps more than kSlotsToSpare
// slots below the system's limit with one mapping more.
bool may_make_hole(Store& s) {
    const Clock::time_point now = Clock::now();
    if (!s.slotsKnown || now - s.slotsRead >= kSlotsReadEvery) {
        s.slotsLeft = read_slots_left();
        s.slotsRead = now;
        s.slotsKnown = true;
    }
    return s.slotsLeft > kSlotsToSpare + 1;
}

std::atomic<int> g_strict{-1};  // -1: not read yet

// What a block of `bytes` takes in a region of that kind: whole huge pages
// or whole pages.
size_t rounded(Kind kind, size_t bytes) {
    return kind != plain ? page_memory::huge_rounded(bytes) : page_memory::page_rounded(bytes);
}

// A stretch enters (`in`) or leaves the store's counts and indexes.
void tally(Store& s, Stretches::iterator it, bool in) {
    const Stretch& t = it->second;
    auto add = [in](size_t& count, size_t bytes) { count = in ? count + bytes : count - bytes; };
    add(s.writable, t.bytes);
    if (t.state != State::clean) add(t.region->busy, t.bytes);
    if (t.state == State::kept) add(s.keptBytes, t.bytes);
    if (t.state == State::handed_out) add(s.handedOut, t.bytes);
    const Key key{t.bytes, it->first, t.region};
    auto index = [in, &key](auto& i) { in ? i.add(key) : i.remove(key); };
    if (t.state == State::kept) {
        index(s.kept[t.region->kind]);
        index(s.keptByAddress[t.region->kind]);
    } else if (t.state == State::clean) {
        index(s.clean[t.region->kind]);
    }
}

void set_state(Store& s, Stretches::iterator it, State state) {
    tally(s, it, false);
    it->second.state = state;
    tally(s, it, true);
}

// Spare nodes, and room in every index for each stretch there may be after
// one more split, one new region and a split for each spare node. Throws
// std::bad_alloc.
void reserve_room(Store& s) {
    while (s.spare.size() < kSpareNodes) s.spare.emplace(s.spareKeys++, Stretch{0, State::clean, nullptr, {}});
    const size_t n = s.stretches.size() + 2 + kSpareNodes;
    for (size_t k = 0; k < kKinds; ++k)
        for (std::vector<Key>* keys : {&s.kept[k].keys, &s.clean[k].keys, &s.keptByAddress[k].keys})
            if (keys->capacity() < n) keys->reserve(2 * n);
}

// Splits the free stretch `it` after its first `bytes`, with a spare node:
// the rest, of the same state and ages, becomes a stretch of its own.
// False, with nothing done, when no node is spare.
bool split(Store& s, Stretches::iterator it, size_t bytes) {
    if (s.spare.empty()) return false;
    auto node = s.spare.extract(s.spare.begin());
    tally(s, it, false);
    node.key() = it->first + bytes;
    node.mapped() = it->second;
    node.mapped().bytes -= bytes;
    it->second.bytes = bytes;
    tally(s, s.stretches.insert(std::next(it), std::move(node)), true);
    ++it->second.region->stretches;
    tally(s, it, true);
    return true;
}

// Clean stretches join; kept ones never do, so that each keeps its own
// age and a block of the size given back is found whole (adjacent kept
// stretches serve a larger block together, see kept_run).
bool joinable(Stretches::const_iterator a, Stretches::const_iterator b) {
    const Stretch &x = a->second, &y = b->second;
    return a->first + x.bytes == b->first && x.region == y.region && x.state == State::clean &&
           y.state == State::clean;
}

// Joins the clean stretch `it` with its clean neighbours; returns the
// joined stretch.
Stretches::iterator join(Store& s, Stretches::iterator it) {
    auto absorb = [&s](Stretches::iterator into, Stretches::iterator other) {
        tally(s, into, false);
        tally(s, other, false);
        into->second.bytes += other->second.bytes;
        s.stretches.erase(other);
        --into->second.region->stretches;
        tally(s, into, true);
    };
    const auto next = std::next(it);
    if (next != s.stretches.end() && joinable(it, next)) absorb(it, next);
    if (it != s.stretches.begin() && joinable(std::prev(it), it)) {
        const auto prev = std::prev(it);
        absorb(prev, it);
        return prev;
    }
    return it;
}

// The stretch that ends the region's writable part; the map's end when
// it has none.
Stretches::iterator last_stretch(Store& s, const Region& r) {
    const auto after = s.stretches.lower_bound(r.writable);
    if (after == s.stretches.begin()) return s.stretches.end();
    const auto last = std::prev(after);
    return last->second.region == &r ? last : s.stretches.end();
}

// Whether a stretch lies right before the stretch, and right after it: of
// its region or of another one (the system joins regions it maps side by
// side into one mapping, as it joins any neighbours alike).
bool mapped_before(Store& s, Stretches::iterator it) {
    if (it == s.stretches.begin()) return false;
    const auto prev = std::prev(it);
    return prev->first + prev->second.bytes == it->first;
}
bool mapped_after(Store& s, Stretches::iterator it) {
    const auto next = std::next(it);
    return next != s.stretches.end() && next->first == it->first + it->second.bytes;
}

// Whether giving the free stretch's address space back makes a hole, one
// mapping more: writable pages go on on both sides of it (at the end of the
// writable part a reserve left goes with it).
bool makes_hole(Store& s, Stretches::iterator it) {
    const Region& r = *it->second.region;
    if (it->first + it->second.bytes == r.writable && r.writable != r.end) return false;
    return mapped_before(s, it) && mapped_after(s, it);
}

void forget_region(Store& s, Region* r) {
    s.regions.erase(std::find(s.regions.begin(), s.regions.end(), r));
    delete r;
}

// Gives the free stretch's address space back to the system, and with it
// its pages and their commit charge: at the end of the region's writable
// part the reserve beyond goes too (the region ends there and grows no
// more), elsewhere it leaves a hole. A region left without stretches is
// gone. False, with nothing done, when the system refused.
bool unmap(Store& s, Stretches::iterator it) {
    Region* r = it->second.region;
    const uintptr_t at = it->first;
    const bool ends = at + it->second.bytes == r->writable;
    const size_t bytes = ends ? r->end - at : it->second.bytes;
    if (munmap(reinterpret_cast<void*>(at), bytes) != 0) return false;
    tally(s, it, false);
    it = s.stretches.erase(it);
    if (--r->stretches == 0) {
        forget_region(s, r);  // nothing of it is mapped
        return true;
    }
    if (ends) {
        // Its last stretch is the nearest one of its own before (the holes
        // between may hold other regions).
        do --it;
        while (it->second.region != r);
        r->writable = r->end = it->first + it->second.bytes;
    }
    return true;
}

#if defined(__SANITIZE_THREAD__)
#define PAGE_STORE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PAGE_STORE_THREAD_SANITIZER 1
#endif
#endif

// Hands the pages of a free stretch back to the system; it stays writable.
// Under ThreadSanitizer a fresh mapping takes its place instead: the
// runtime keeps the shadow of pages purged in place (several times their
// size, for as long as the region lives), but lets go of it for a mapping
// made anew.
bool purge_pages(const Stretch& t, uintptr_t at) {
    void* p = reinterpret_cast<void*>(at);
#ifdef PAGE_STORE_THREAD_SANITIZER
    if (mmap(p, t.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) ==
        MAP_FAILED)
        return false;
#ifdef MADV_HUGEPAGE
    if (t.region->kind != plain) madvise(p, t.bytes, MADV_HUGEPAGE);  // as the region around it, to join it again
#endif
    return true;
#else
    return madvise(p, t.bytes, MADV_DONTNEED) == 0;
#endif
}

// Gives the free stretch `it` back to the system, unmapped when `unmapping`
// (where that makes a hole, only while slots are spare), else its pages
// purged (a kept one). False, with nothing done, when it cannot.
bool give_back(Store& s, Stretches::iterator it, bool unmapping) {
    if (unmapping) {
        const bool hole = makes_hole(s, it);
        if (!hole || may_make_hole(s)) {
            if (!unmap(s, it)) return false;
            if (hole) --s.slotsLeft;
            return true;
        }
    }
    if (it->second.state != State::kept || !purge_pages(it->second, it->first)) return false;
    set_state(s, it, State::clean);
    join(s, it);
    return true;
}

// The free stretch to give back first when over the budget: under strict
// overcommit any free one, those that make no hole first, clean before
// kept; else a kept one. Among kept ones the longest unused first, then
// the largest. The map's end when none is free.
Stretches::iterator first_to_give_back(Store& s, bool strict) {
    auto best = s.stretches.end();
    auto better = [&](Stretches::iterator a, Stretches::iterator b) {
        const Stretch &x = a->second, &y = b->second;
        if (strict && makes_hole(s, a) != makes_hole(s, b)) return !makes_hole(s, a);
        if (x.state != y.state) return x.state == State::clean;
        if (x.state == State::kept && x.used != y.used) return x.used < y.used;
        return x.bytes > y.bytes;
    };
    for (BySize* kind : {s.kept, s.clean}) {
        if (kind == s.clean && !strict) break;
        for (size_t k = 0; k < kKinds; ++k)
            for (const Key& key : kind[k].keys) {
                const auto it = s.stretches.find(key.at);
                if (best == s.stretches.end() || better(it, best)) best = it;
            }
    }
    return best;
}

// Gives back the longest unused free stretches (of the last, only as much
// as it takes, from its outer end) until no more than kMaxKeptBytes are
// kept, or under strict overcommit writable beyond the blocks handed out.
void hold_to_budget(Store& s) {
    const bool strict = strict_overcommit();
    for (;;) {
        const size_t held = strict ? s.writable - s.handedOut : s.keptBytes;
        if (held <= kMaxKeptBytes) return;
        // Once only holes are left and no slot is spare, not until the
        // slots are counted again: a give does not walk every stretch.
        if (strict && s.slotsShort && Clock::now() - s.slotsRead < kSlotsReadEvery) return;
        auto it = first_to_give_back(s, strict);
        if (it == s.stretches.end()) return;
        const size_t excess = rounded(it->second.region->kind, held - kMaxKeptBytes);
        if (excess < it->second.bytes) {
            // its front part when nothing is mapped before it, else its back
            const bool front = !mapped_before(s, it) && it->first + it->second.bytes != it->second.region->writable;
            if (split(s, it, front ? excess : it->second.bytes - excess) && !front) ++it;
        }
        const bool hole = strict && makes_hole(s, it);
        if (!give_back(s, it, strict)) {
            s.slotsShort = hole;  // the rest waits for slots
            return;
        }
        s.slotsShort = false;
    }
}

void note_idle_due(Store& s) {
    Clock::time_point oldest = Clock::time_point::max();
    for (const BySize& i : s.kept)
        for (const Key& k : i.keys) oldest = std::min(oldest, s.stretches.find(k.at)->second.used);
    idle_due.store(oldest == Clock::time_point::max() ? 0 : (oldest + kIdleRelease).time_since_epoch().count(),
                   std::memory_order_relaxed);
}

// Unmaps the regions that hold nothing, from their ends (no new mapping,
// but beside another region's pages: only while slots are spare). One the
// system would not unmap stays (its stretches free) for the next block and
// the next try.
void unmap_empty_regions(Store& s) {
    for (size_t r = s.regions.size(); r-- > 0;) {
        Region* region = s.regions[r];
        if (region->busy != 0) continue;
        if (region->stretches == 0) {  // never made writable
            // (a reserve given back already leaves nothing to unmap)
            if (region->end == region->base ||
                munmap(reinterpret_cast<void*>(region->base), region->end - region->base) == 0)
                forget_region(s, region);
            continue;
        }
        for (auto last = last_stretch(s, *region); last != s.stretches.end() && give_back(s, last, true);) {
            if (r >= s.regions.size() || s.regions[r] != region) break;  // gone
            last = last_stretch(s, *region);
        }
    }
    if (s.regions.empty()) {
        // Nothing left: the bookkeeping's own room goes too (shutdown).
        for (size_t k = 0; k < kKinds; ++k)
            for (std::vector<Key>* keys : {&s.kept[k].keys, &s.clean[k].keys, &s.keptByAddress[k].keys})
                std::vector<Key>().swap(*keys);
        std::vector<Region*>().swap(s.regions);
        Stretches().swap(s.spare);
    }
}

// Store mutex held, as for everything below.
void release_idle_locked(Store& s, Clock::time_point limit) {
    const bool strict = strict_overcommit();
    for (BySize& i : s.kept)
        // From the back: giving back removes the stretch at hand from this
        // index, and what it joins with is clean.
        for (size_t n = i.keys.size(); n-- > 0;) {
            if (n >= i.keys.size()) continue;
            const auto it = s.stretches.find(i.keys[n].at);
            if (it->second.used <= limit) give_back(s, it, strict);
        }
    hold_to_budget(s);
    unmap_empty_regions(s);
    note_idle_due(s);
}

void release_idle_if_due_locked(Store& s) {
    Clock::time_point now;
    if (idle_is_due(now)) release_idle_locked(s, now - kIdleRelease);
}

// The start of the shortest run of adjacent kept stretches of one region
// that together hold `need` bytes, 0 if none. Walks the kept stretches by
// address, never the blocks handed out.
uintptr_t kept_run(const Store& s, Kind kind, size_t need) {
    if (s.keptBytes < need) return 0;
    const std::vector<Key>& keys = s.keptByAddress[kind].keys;
    uintptr_t best = 0;
    size_t bestBytes = 0, from = 0, total = 0;
    for (size_t to = 0; to < keys.size(); ++to) {
        // A gap, or another region (one may lie in a hole of another): a new run.
        const bool runGoesOn =
            to > 0 && keys[to - 1].at + keys[to - 1].bytes == keys[to].at && keys[to - 1].region == keys[to].region;
        if (to > 0 && !runGoesOn) {
            from = to;
            total = 0;
        }
        total += keys[to].bytes;
        while (total - keys[from].bytes >= need) total -= keys[from++].bytes;
        if (total >= need && (best == 0 || total < bestBytes)) {
            best = keys[from].at;
            bestBytes = total;
        }
    }
    return best;
}

// Hands out the front `need` bytes of the free stretch at `at`, or of the
// run of kept stretches it heads; what is left of the last stretch stays
// as it was, with its own ages.
Block carve(Store& s, uintptr_t at, size_t need) {
    const auto head = s.stretches.find(at);
    const bool fresh = head->second.state == State::clean;
    while (head->second.bytes < need) {
        const auto next = std::next(head);
        const size_t wanted = need - head->second.bytes;
        tally(s, head, false);
        tally(s, next, false);
        head->second.bytes += std::min(wanted, next->second.bytes);
        if (next->second.bytes <= wanted) {
            s.stretches.erase(next);
            --head->second.region->stretches;
        } else {
            auto rest = s.stretches.extract(next);
            rest.key() += wanted;
            rest.mapped().bytes -= wanted;
            tally(s, s.stretches.insert(std::move(rest)).position, true);
        }
        tally(s, head, true);
    }
    // take() made nodes spare
    if (head->second.bytes > need) split(s, head, need);
    set_state(s, head, State::handed_out);
    return {reinterpret_cast<void*>(at), head->second.bytes, fresh};
}

// Makes more of the region writable so that a clean stretch of `need`
// bytes ends its writable part. False when the region has no room or the
// system refused. Throws std::bad_alloc.
bool grow(Store& s, Region& r, size_t need) {
    if (r.writable == r.end) return false;  // most regions, once full: no look at their stretches
    // a clean stretch that ends the writable part joins the new room
    const auto last = last_stretch(s, r);
    const bool cleanTail = last != s.stretches.end() && last->second.state == State::clean &&
                           last->first + last->second.bytes == r.writable;
    const size_t missing = need - (cleanTail ? last->second.bytes : 0), room = r.end - r.writable;
    if (missing > room) return false;
    const size_t step = r.kind != plain ? kHugeGrowth : kPlainGrowth;
    const size_t bytes = std::min(room, std::max(missing, step));
    if (mprotect(reinterpret_cast<void*>(r.writable), bytes, PROT_READ | PROT_WRITE) != 0) return false;
    const auto it = s.stretches.emplace(r.writable, Stretch{bytes, State::clean, &r, {}}).first;
    ++r.stretches;
    r.writable += bytes;
    tally(s, it, true);
    join(s, it);
    return true;
}

// A new region for blocks of `need` bytes (of `need` bytes exactly when
// `ownSize`), reserved without access. Null when the system has no room.
// Throws std::bad_alloc.
Region* map_region(Store& s, Kind kind, size_t need, bool ownSize) {
    const bool hugePages = kind != plain;
    const size_t usable = ownSize ? need : std::max(hugePages ? kHugeRegionBytes : kPlainRegionBytes, need);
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
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    r->base = hugePages ? (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1) : start;
    r->end = r->base + usable;
    r->writable = r->base;
    r->kind = kind;
    // The room to align goes back: the region is its address space alone.
    if (r->base != start) munmap(raw, r->base - start);
    if (start + rawBytes != r->end) munmap(reinterpret_cast<void*>(r->end), start + rawBytes - r->end);
#ifdef MADV_HUGEPAGE
    // The whole reservation, so that its parts keep alike flags (and one
    // mapping each); advice only: without it the blocks still work.
    if (hugePages) madvise(reinterpret_cast<void*>(r->base), usable, MADV_HUGEPAGE);
#endif
    return r;
}

Block take_locked(Store& s, size_t bytes, bool ownSize) {
    const Kind kind = bytes < kHugePage ? plain : bytes <= kHugeRegionBytes ? huge : oversize;
    const size_t need = rounded(kind, std::max<size_t>(bytes, 1));
    reserve_room(s);
    // Kept pages of a region for larger blocks of huge pages serve too,
    // rather than fresh ones (a block of plain pages is not served so: it
    // would take a whole huge page).
    const int lastKind = kind == plain ? plain : kKinds - 1;
    for (int k = kind; k <= lastKind; ++k) {
        if (const uintptr_t at = s.kept[k].fit(need)) return carve(s, at, need);
        if (const uintptr_t at = kept_run(s, Kind(k), need)) return carve(s, at, need);
    }
    if (const uintptr_t at = s.clean[kind].fit(need)) return carve(s, at, need);
    for (Region* r : s.regions)
        if (r->kind == kind && grow(s, *r, need)) return carve(s, s.clean[kind].fit(need), need);
    Region* r = map_region(s, kind, need, ownSize);
    if (!r) return {};
    if (!grow(s, *r, need)) {
        unmap_empty_regions(s);  // not kept: near the system's limit on mappings it holds a host's slot
        return {};
    }
    return carve(s, s.clean[kind].fit(need), need);
}

// Everything free goes back (before a take reports that the system has no
// room, and at release_kept): every free stretch, from the top so that
// runs at the ends of the regions go in one piece with their reserves;
// those inside are unmapped while slots are spare, else purged. The
// reserves of the other regions go too.
void give_back_everything(Store& s) {
    for (uintptr_t above = UINTPTR_MAX;;) {
        auto it = s.stretches.lower_bound(above);
        if (it == s.stretches.begin()) break;
        above = (--it)->first;
        // (a stretch this joins lies below, and is given back next)
        if (it->second.state != State::handed_out) give_back(s, it, true);
    }
    for (Region* r : s.regions)
        if (r->end != r->writable && munmap(reinterpret_cast<void*>(r->writable), r->end - r->writable) == 0)
            r->end = r->writable;
    unmap_empty_regions(s);
    note_idle_due(s);
}

}  // namespace

Block take(size_t bytes) noexcept {
    if (bytes > kLargestBlock) return {};
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    release_idle_if_due_locked(s);
    Block b;
    try {
        b = take_locked(s, bytes, false);
    } catch (const std::bad_alloc&) {
        b = {};  // the store's own bookkeeping had no room: the same retry
    }
    if (b.p) return b;
    give_back_everything(s);
    try {
        return take_locked(s, bytes, true);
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
    it->second.used = now;
    set_state(s, it, State::kept);
    const int64_t due = (now + kIdleRelease).time_since_epoch().count(),
                  noted = idle_due.load(std::memory_order_relaxed);
    if (noted == 0 || due < noted) idle_due.store(due, std::memory_order_relaxed);
    hold_to_budget(s);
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
    give_back_everything(s);
}

Usage usage() noexcept {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    Usage u;
    u.regions = s.regions.size();
    u.handed_out = s.handedOut;
    u.kept = s.keptBytes;
    for (const BySize& i : s.kept) u.kept_stretches += i.keys.size();
    u.writable = s.writable;
    return u;
}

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
