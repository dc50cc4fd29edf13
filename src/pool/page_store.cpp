#include "pool/page_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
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
std::atomic<int64_t> g_idleRelease{std::chrono::nanoseconds(kIdleRelease).count()};
std::atomic<int> g_idleHolds{0};
}  // namespace

std::chrono::nanoseconds idle_release() noexcept {
    return std::chrono::nanoseconds(g_idleRelease.load(std::memory_order_relaxed));
}

void set_idle_release(std::chrono::nanoseconds after) noexcept {
    g_idleRelease.store(std::max<int64_t>(after.count(), 0), std::memory_order_relaxed);
}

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
// A part of a block that a share holds is rounded to whole huge pages.
static_assert(kShareBytes % kHugePage == 0, "a share of whole huge pages");
// How long a count of the process's mappings, or the data limit, is trusted.
constexpr std::chrono::seconds kReadEvery{1};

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
    size_t busy = 0;       // bytes handed out, kept or going back
    size_t stretches = 0;  // the map's stretches that lie in it (others' regions may lie in its holes)
    // Huge regions: whether the last purge of its pages went as fast as
    // huge pages go (the system may give plain ones: off for the process,
    // or not granted). Until one shows it, its bytes count in full.
    bool hugePagesGiven = false;
};

// clean: writable, no pages present. going: on its way back to the system
// (its address space or its pages), by the thread that chose it, with the
// store's lock released: out of every index, its region held.
enum class State : uint8_t { handed_out, kept, clean, going };

struct Stretch {
    size_t bytes;
    State state;
    Region* region;
    Clock::time_point used;  // kept ones: when the block was given back
    // A kept one whose pages the system would not take back (memory the
    // host locked): not purged again until it is handed out and given back
    // (it may still go with its address space where the slot rule allows).
    bool stuck = false;
    bool chosen = false;  // to go back with the stretches chosen beside it
    // A going one: its state before; whether its address space goes (else
    // its pages); whether that makes a hole (a slot counted); the region's
    // end before its reserve went along (0: it did not).
    State was = State::kept;
    bool unmapping = false;
    bool hole = false;
    uintptr_t reserveEnd = 0;
    // A purge of a region whose pages were huge ones goes in pieces of this
    // many bytes (0: at once), and stops after a piece that went as slowly
    // as plain pages do.
    size_t piece = 0;
    // Written by the thread giving it back, lock released: whether the
    // system call succeeded, the bytes purged, and the processor time it
    // took.
    bool done = false;
    size_t purged = 0;
    int64_t cpuNs = 0;
};
using Stretches = std::map<uintptr_t, Stretch>;

struct Key {
    Kind kind;
    size_t bytes;
    uintptr_t at;
    Region* region;
    Clock::time_point used;
};

// Free stretches of every kind, by kind, size and address, by address
// alone, or by when they were given back: a sorted vector whose room
// take() reserves ahead.
enum class Order : uint8_t { size, address, age };
template <Order order>
struct Index {
    std::vector<Key> keys;

    static bool before(const Key& a, const Key& b) {
        if (order == Order::size && a.kind != b.kind) return a.kind < b.kind;
        if (order == Order::size && a.bytes != b.bytes) return a.bytes < b.bytes;
        if (order == Order::age && a.used != b.used) return a.used < b.used;
        return a.at < b.at;
    }
    void add(const Key& k) { keys.insert(std::lower_bound(keys.begin(), keys.end(), k, before), k); }
    void remove(const Key& k) {
        const auto it = std::lower_bound(keys.begin(), keys.end(), k, before);
        if (it != keys.end() && it->at == k.at) keys.erase(it);
    }
    // Removes the keys at the addresses of `sorted` in one pass.
    void remove(const std::vector<uintptr_t>& sorted) {
        keys.erase(std::remove_if(keys.begin(), keys.end(),
                                  [&](const Key& k) { return std::binary_search(sorted.begin(), sorted.end(), k.at); }),
                   keys.end());
    }
    // The address of the smallest stretch of the kind of at least `bytes`,
    // 0 if none.
    uintptr_t fit(Kind kind, size_t bytes) const {
        const auto it = std::lower_bound(keys.begin(), keys.end(), Key{kind, bytes, 0, nullptr, {}}, before);
        return it == keys.end() || it->kind != kind ? 0 : it->at;
    }
};

struct Store {
    std::mutex mutex;
    Stretches stretches;
    Index<Order::size> kept, clean;
    Index<Order::address> keptByAddress;  // for runs of kept stretches side by side
    Index<Order::age> keptByAge;          // but the stuck ones
    std::vector<Region*> regions;
    size_t keptBytes = 0;
    size_t stuckBytes = 0;  // of the kept ones, those the system refused
    size_t handedOut = 0;
    size_t writable = 0;  // bytes of the stretches, but those whose address space is going
    // Nodes for stretches split while giving back, made ahead by take().
    Stretches spare;
    uintptr_t spareKeys = 0;
    std::vector<uintptr_t> chosen;  // stretches to go back, room made ahead by take()
    bool more = false;              // a share ran out with pages left to give back
    // Past kMaxKeptBytes kept (or the writable budget): the longest unused
    // go, a share a call, until kKeptAfterGivingBack are (a sixteenth under
    // the budget), however many calls that takes.
    bool trimmingKept = false;
    bool trimmingWritable = false;
    // Stretches going back with the lock released, and the signal that the
    // last of them settled; the threads waiting for that (while one does, no
    // call starts a give-back: see wait_settled).
    size_t going = 0;
    std::condition_variable settled;
    size_t waiting = 0;
    // Mapping slots the process had to spare when last read, less the
    // holes made since; when that was read.
    long slotsLeft = 0;
    Clock::time_point slotsRead;
    bool slotsKnown = false;
    bool slotsShort = false;  // the budget waits for a hole no slot is spare for
    // The process's data limit (RLIMIT_DATA) when last read, and when.
    rlim_t dataLimit = RLIM_INFINITY;
    Clock::time_point dataLimitRead;
    bool dataLimitKnown = false;
    // Whether the system may give the process transparent huge pages, when
    // last read, and when.
    bool hugePagesOn = false;
    Clock::time_point hugePagesRead;
    bool hugePagesKnown = false;
};

using Lock = std::unique_lock<std::mutex>;

// Waits, the lock released meanwhile, until no stretch is going back.
// Meanwhile the other threads' calls start no give-back of their own (they
// leave it due at once, for the calls after: see tend), so the wait ends
// once the stretches going now have settled, however busy those threads
// keep.
void wait_settled(Store& s, Lock& lock);

constexpr size_t kSpareNodes = 4;

// The block this thread gave back last (it may have been taken or gone
// since).
thread_local uintptr_t t_recent = 0;

Store& store() {
    static zeva::NeverDestroyed<Store> s;  // blocks may be given back during exit
    return s.value;
}

// A child of fork() finds the store whole and its mutex free: the forking
// thread holds the mutex across the fork, once no stretch is going back (a
// thread giving pages back with the lock released settles them within a
// few milliseconds; the child has no such thread). Registered as the
// library loads, before the handlers that wait for the library's own
// threads (the start-up work's steps, which take pages): fork runs the
// handlers registered first last, so those threads are done with the
// store before it is locked.
__attribute__((constructor)) void hold_store_across_fork() {
    pthread_atfork(
        [] {
            Store& s = store();
            Lock lock(s.mutex);
            wait_settled(s, lock);
            lock.release();
        },
        [] { store().mutex.unlock(); },
        [] {
            Store& s = store();
            // the child's mappings and limits are read anew
            s.slotsKnown = s.dataLimitKnown = s.hugePagesKnown = false;
            // No thread of the parent's waits on it here (a waiter's place
            // in it would have no thread to take it).
            new (&s.settled) std::condition_variable;
            s.waiting = 0;
            s.mutex.unlock();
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
    if (!s.slotsKnown || now - s.slotsRead >= kReadEvery) {
        s.slotsLeft = read_slots_left();
        s.slotsRead = now;
        s.slotsKnown = true;
    }
    return s.slotsLeft > kSlotsToSpare + 1;
}

std::atomic<int> g_strict{-1};  // -1: not read yet

// The most that may stay writable beyond the blocks handed out, where the
// system charges every writable page, present or not: kMaxKeptBytes under
// strict overcommit, and under a data limit an eighth of the limit at
// most. SIZE_MAX otherwise: pages that went back may stay writable.
size_t writable_budget(Store& s, Clock::time_point now) {
    if (!s.dataLimitKnown || now - s.dataLimitRead >= kReadEvery) {
        rlimit limit{};
        s.dataLimit = getrlimit(RLIMIT_DATA, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
        s.dataLimitRead = now;
        s.dataLimitKnown = true;
    }
    size_t budget = strict_overcommit() ? kMaxKeptBytes : SIZE_MAX;
    if (s.dataLimit != RLIM_INFINITY) budget = std::min<size_t>({budget, kMaxKeptBytes, size_t(s.dataLimit / 8)});
    return budget;
}

// What a block of `bytes` takes in a region of that kind: whole huge pages
// or whole pages.
size_t rounded(Kind kind, size_t bytes) {
    return kind != plain ? page_memory::huge_rounded(bytes) : page_memory::page_rounded(bytes);
}

// A stretch enters (`in`) or leaves the store's counts and, unless told
// otherwise, its indexes (a going one is in none, and once its address
// space is going, no longer writable).
void tally(Store& s, Stretches::iterator it, bool in, bool indexes = true) {
    const Stretch& t = it->second;
    auto add = [in](size_t& count, size_t bytes) { count = in ? count + bytes : count - bytes; };
    if (t.state != State::going || !t.unmapping) add(s.writable, t.bytes);
    if (t.state != State::clean) add(t.region->busy, t.bytes);
    if (t.state == State::kept) add(s.keptBytes, t.bytes);
    if (t.state == State::kept && t.stuck) add(s.stuckBytes, t.bytes);
    if (t.state == State::handed_out) add(s.handedOut, t.bytes);
    if (!indexes) return;
    const Key key{t.region->kind, t.bytes, it->first, t.region, t.used};
    auto index = [in, &key](auto& i) { in ? i.add(key) : i.remove(key); };
    if (t.state == State::kept) {
        index(s.kept);
        index(s.keptByAddress);
        if (!t.stuck) index(s.keptByAge);
    } else if (t.state == State::clean) {
        index(s.clean);
    }
}

void set_state(Store& s, Stretches::iterator it, State state) {
    tally(s, it, false);
    it->second.state = state;
    tally(s, it, true);
}

// Spare nodes, and room in every index (and the list of stretches chosen
// to go back) for each stretch there may be after one more split, one new
// region and a split for each spare node. Throws std::bad_alloc.
void reserve_room(Store& s) {
    // The room first, then the nodes: room that could not be made leaves
    // no node spare for a stretch the indexes have no room for.
    const size_t n = s.stretches.size() + 2 + kSpareNodes;
    for (std::vector<Key>* keys : {&s.kept.keys, &s.clean.keys, &s.keptByAddress.keys, &s.keptByAge.keys})
        if (keys->capacity() < n) keys->reserve(2 * n);
    if (s.chosen.capacity() < n) s.chosen.reserve(2 * n);
    while (s.spare.size() < kSpareNodes) s.spare.emplace(s.spareKeys++, Stretch{0, State::clean, nullptr, {}});
}

// Takes the stretch `it`, out of its counts, off the map. Its node goes back
// to the spare ones while they are short: a block that goes back a share a
// call (a split at each) needs no take between the calls.
void drop(Store& s, Stretches::iterator it) {
    if (s.spare.size() >= kSpareNodes) {
        s.stretches.erase(it);
        return;
    }
    auto node = s.stretches.extract(it);
    node.key() = s.spareKeys++;
    s.spare.insert(std::move(node));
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

// Whether stretch b lies right after stretch a, in the same region.
bool side_by_side(Stretches::const_iterator a, Stretches::const_iterator b) {
    return a->first + a->second.bytes == b->first && a->second.region == b->second.region;
}

// Whether the stretch is kept or clean: neither handed out nor going back.
bool is_free(Stretches::const_iterator it) {
    return it->second.state == State::kept || it->second.state == State::clean;
}

// Clean stretches join; kept ones never do, so that each keeps its own
// age and a block of the size given back is found whole (adjacent kept
// stretches serve a larger block together, see kept_run).
bool joinable(Stretches::const_iterator a, Stretches::const_iterator b) {
    return side_by_side(a, b) && a->second.state == State::clean && b->second.state == State::clean;
}

// Joins the clean stretch `it` with its clean neighbours; returns the
// joined stretch.
Stretches::iterator join(Store& s, Stretches::iterator it) {
    auto absorb = [&s](Stretches::iterator into, Stretches::iterator other) {
        tally(s, into, false);
        tally(s, other, false);
        into->second.bytes += other->second.bytes;
        drop(s, other);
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
// mapping more: a stretch (of any region) lies right before it and right
// after it. One that ends its region's writable part with a reserve beyond
// takes the reserve along: no hole.
bool makes_hole(Store& s, Stretches::iterator it) {
    const Region& r = *it->second.region;
    if (it->first + it->second.bytes == r.writable && r.writable != r.end) return false;
    return mapped_before(s, it) && mapped_after(s, it);
}

void forget_region(Store& s, Region* r) {
    s.regions.erase(std::find(s.regions.begin(), s.regions.end(), r));
    delete r;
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
bool purge_pages(uintptr_t at, size_t bytes, Kind kind) {
    void* p = reinterpret_cast<void*>(at);
#ifdef PAGE_STORE_THREAD_SANITIZER
    if (mmap(p, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) ==
        MAP_FAILED)
        return false;
#ifdef MADV_HUGEPAGE
    if (kind != plain) madvise(p, bytes, MADV_HUGEPAGE);  // as the region around it, to join it again
#endif
    return true;
#else
    (void)kind;
    return madvise(p, bytes, MADV_DONTNEED) == 0;
#endif
}

int64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Whether the system offers transparent huge pages at all ("never" is
// the setting many database servers require).
bool system_offers_huge_pages() {
    const int fd = open("/sys/kernel/mm/transparent_hugepage/enabled", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[96];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    return std::strstr(text, "[never]") == nullptr;
}

// Whether the system may give the process huge pages: not where they are
// off for it (prctl(PR_SET_THP_DISABLE), which a host may set at any time)
// or for the system. Read at most once a second.
bool huge_pages_on(Store& s, Clock::time_point now) {
    if (!s.hugePagesKnown || now - s.hugePagesRead >= kReadEvery) {
        s.hugePagesOn = prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) != 1 && system_offers_huge_pages();
        s.hugePagesRead = now;
        s.hugePagesKnown = true;
    }
    return s.hugePagesOn;
}

// Huge pages go back at some 2 us of processor time a MiB, plain ones at
// 20-60: a purge of a huge region slower than this got plain pages.
constexpr int64_t kHugePagesPurgeNsPerMiB = 8000;

// What one call may still spend giving pages back (kShareCalls,
// kShareBytes), in bytes of plain pages: a huge region's bytes count an
// eighth where the system gave it huge pages (they go back some ten times
// faster), in full where it gave plain ones.
struct Share {
    int calls = kShareCalls;
    size_t bytes = kShareBytes;
    bool hugePagesOn = false;

    bool left() const { return calls > 0 && bytes > 0; }
    bool cheap(const Region& r) const { return r.kind != plain && hugePagesOn && r.hugePagesGiven; }
    // What giving back `b` bytes of the region costs.
    size_t cost(const Region& r, size_t b) const { return cheap(r) ? b / 8 : b; }
    // The most bytes of the region the share still holds.
    size_t room(const Region& r) const { return cheap(r) ? bytes * 8 : bytes; }
    void spend(const Region& r, size_t b, bool call) {
        calls -= call ? 1 : 0;
        bytes -= std::min(bytes, cost(r, b));
    }
};

Share share_of(Store& s, Clock::time_point now) {
    Share share;
    share.hugePagesOn = huge_pages_on(s, now);
    return share;
}

// Runs on their way back, by the thread whose call chose them. Under the
// store's lock it takes them out of every index ("going": no other thread
// is handed them or joins them, and their region stays); without the lock
// it makes the system calls (act); under the lock again each settles
// (clean, or gone with its address space). Address space goes in two
// steps: without the lock its pages, an inaccessible mapping put in their
// place (no other mapping can take the range meanwhile); then, under the
// lock, the empty range (or, where the system refused that mapping, the
// range itself: see settle). A share holds at most kShareCalls runs; a call
// with more (everything going back at once) gives them back a Going at a
// time, under the lock.
struct Going {
    static constexpr int kRoom = 2 * kShareCalls;
    Stretches::iterator runs[kRoom];
    int n = 0;
};

// Whether the free stretch's address space may go: where that makes a
// hole, only while slots are spare.
bool may_unmap(Store& s, Stretches::iterator it) { return !makes_hole(s, it) || may_make_hole(s); }

// The free stretch `it`, which the caller took out of its counts and
// indexes (tally), starts going back:
// its address space when `unmapping` (the caller saw to the slot rule; at
// the end of the region's writable part the reserve beyond goes along, and
// the region grows no more), else its pages (a kept one). No other thread
// touches it, nor frees its region, until it settles.
void start_going(Store& s, Stretches::iterator it, bool unmapping, Going& g) {
    Stretch& t = it->second;
    Region& r = *t.region;
    t.was = t.state;
    t.state = State::going;
    t.unmapping = unmapping;
    t.hole = unmapping && makes_hole(s, it);
    t.reserveEnd = 0;
    t.done = false;
    t.purged = 0;
    // (a share counted the region's bytes at an eighth: pieces of a share
    // at full count, so that plain pages found there stop the call early)
    t.piece = !unmapping && r.kind != plain && r.hugePagesGiven ? kShareBytes : 0;
    if (unmapping && it->first + t.bytes == r.writable && r.end != r.writable) {
        t.reserveEnd = r.end;
        r.end = r.writable;
    }
    if (t.hole) --s.slotsLeft;
    tally(s, it, true);
    ++s.going;
    g.runs[g.n++] = it;
}

// A going stretch goes back to `state`, in its counts and indexes.
void stop_going(Store& s, Stretches::iterator it, State state) {
    tally(s, it, false);
    it->second.state = state;
    --s.going;
    tally(s, it, true);
}

std::atomic<GiveBackHook> g_giveBackHook{nullptr};

void wait_settled(Store& s, Lock& lock) {
    if (s.going == 0) return;
    ++s.waiting;
    if (const GiveBackHook hook = g_giveBackHook.load(std::memory_order_acquire)) hook(0, 0);
    s.settled.wait(lock, [&s] { return s.going == 0; });
    --s.waiting;
}

// The end of what a going stretch's address space takes along.
uintptr_t unmapped_end(uintptr_t at, const Stretch& t) { return t.reserveEnd != 0 ? t.reserveEnd : at + t.bytes; }

// The system call for a going stretch, the store's lock released. Its
// address space goes in two steps: here its pages (and their charge), with
// an inaccessible mapping in their place, so that no other mapping can take
// the range before the stretch settles and unmaps it (nothing is left in
// it to free then).
void act(uintptr_t at, Stretch& t) {
    if (const GiveBackHook hook = g_giveBackHook.load(std::memory_order_acquire)) hook(at, t.bytes);
    if (t.unmapping) {
        t.done = mmap(reinterpret_cast<void*>(at), unmapped_end(at, t) - at, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) != MAP_FAILED;
        return;
    }
    const int64_t before = thread_cpu_ns();
    t.purged = 0;
    t.cpuNs = 0;
    for (size_t n = t.piece != 0 ? t.piece : t.bytes; t.purged < t.bytes;) {
        n = std::min(n, t.bytes - t.purged);
        if (!purge_pages(at + t.purged, n, t.region->kind)) break;
        t.purged += n;
        t.cpuNs = thread_cpu_ns() - before;
        if (t.piece != 0 && t.cpuNs > kHugePagesPurgeNsPerMiB * int64_t(t.purged >> 20)) break;
    }
    t.done = t.purged == t.bytes;
}

// A going stretch after its system call, under the lock again:
// - its address space gone: its range is unmapped and the stretch leaves
//   the map; its region goes with its last stretch, and where the stretch
//   ended the writable part, that now ends with the region's last stretch
//   before it. Where the system refused the inaccessible mapping (it
//   splits the region's mapping, which needs a mapping slot, and the host
//   may have taken the last since they were counted), the range is
//   unmapped here at once: under the lock no other mapping of the store's
//   can take it, and unmapping at a mapping's edge needs no slot;
// - its pages gone: it is clean, and joins its clean neighbours (in a huge
//   region, the time a purge of a huge page or more took tells whether the
//   system gave huge pages);
// - its pages refused (memory the host locked): it is stuck, and goes with
//   its address space, in `again`, where the slot rule allows, else stays
//   kept;
// - its address space refused both ways (a hole with no slot left): it is
//   as it was, and a kept one not stuck has its pages purged, in `again`.
// Returns whether something went.
bool settle(Store& s, Stretches::iterator it, Going& again) {
    Stretch& t = it->second;
    Region* r = t.region;
    // (an inaccessible range the system would not unmap stays reserved:
    // address space alone)
    if (t.unmapping &&
        (munmap(reinterpret_cast<void*>(it->first), unmapped_end(it->first, t) - it->first) == 0 || t.done)) {
        tally(s, it, false);
        --s.going;
        const bool ends = it->first + t.bytes == r->writable;
        const auto after = std::next(it);
        drop(s, it);
        it = after;
        if (--r->stretches == 0) {
            forget_region(s, r);  // nothing of it is mapped
            return true;
        }
        if (ends) {
            // Its last stretch is the nearest one of its own before (the
            // holes between may hold other regions).
            do --it;
            while (it->second.region != r);
            r->writable = r->end = it->first + it->second.bytes;
        }
        return true;
    }
    if (!t.unmapping && t.purged != 0) {
        if (r->kind != plain && t.purged >= kHugePage)
            r->hugePagesGiven = t.cpuNs <= kHugePagesPurgeNsPerMiB * int64_t(t.purged >> 20);
        if (t.done) {
            stop_going(s, it, State::clean);
        } else {
            // Stopped part-way, plain pages found where huge ones were: the
            // rest stays kept, due again at full count. (With no node spare,
            // the part purged stays kept too: its pages are gone already.)
            stop_going(s, it, State::kept);
            if (!split(s, it, t.purged)) return true;
            set_state(s, it, State::clean);
        }
        join(s, it);
        return true;
    }
    if (t.unmapping) {
        if (t.hole) ++s.slotsLeft;
        if (t.reserveEnd != 0) r->end = t.reserveEnd;
        const bool purge = t.was == State::kept && !t.stuck;
        stop_going(s, it, t.was);
        if (purge) {
            tally(s, it, false);
            start_going(s, it, false, again);
        } else if (t.state == State::clean) {
            join(s, it);
        }
        return false;
    }
    // Its pages refused: stuck, so that an unmap the system refuses too
    // leaves it kept rather than purged again.
    t.stuck = true;
    stop_going(s, it, State::kept);
    if (may_unmap(s, it)) {
        tally(s, it, false);
        start_going(s, it, true, again);
    }
    return false;
}

// Gives back the going runs of `g` (emptied): their system calls with the
// store's lock released (unless `lock` is null: the caller keeps it
// throughout), then each settles, and what the system refused tries the
// other way. Returns how many went. Wakes the threads waiting for nothing
// to be going.
size_t give_back_going(Store& s, Lock* lock, Going& g) {
    size_t went = 0;
    while (g.n > 0) {
        if (lock) lock->unlock();
        for (int i = 0; i < g.n; ++i) act(g.runs[i]->first, g.runs[i]->second);
        if (lock) lock->lock();
        Going again;
        for (int i = 0; i < g.n; ++i) went += settle(s, g.runs[i], again) ? 1 : 0;
        g = again;
    }
    if (s.going == 0) s.settled.notify_all();
    return went;
}

// Chooses the free stretch to go back with the others chosen, and spends
// its share: a system call unless a chosen one of its region and state
// lies right before or after it (one call gives back a run). False, with
// nothing done, when the list of chosen ones is full.
bool choose(Store& s, Stretches::iterator it, Share& share) {
    if (s.chosen.size() == s.chosen.capacity()) return false;  // never grows here: room made by take()
    const auto end = s.stretches.end(), prev = it == s.stretches.begin() ? end : std::prev(it), next = std::next(it);
    auto chosenAlike = [&](Stretches::iterator o) { return o->second.chosen && o->second.state == it->second.state; };
    const bool run = (prev != end && chosenAlike(prev) && side_by_side(prev, it)) ||
                     (next != end && chosenAlike(next) && side_by_side(it, next));
    it->second.chosen = true;
    s.chosen.push_back(it->first);
    share.spend(*it->second.region, it->second.bytes, !run);
    return true;
}

// Of the free stretch `it`, a part of `bytes` to go back alone (the whole
// when it is no larger, or no node is spare): its front when nothing is
// mapped before it and it does not end its region's writable part, else
// its back, so that unmapping the part makes no hole the whole would not.
Stretches::iterator part(Store& s, Stretches::iterator it, size_t bytes) {
    bytes = rounded(it->second.region->kind, std::max<size_t>(bytes, 1));
    if (bytes >= it->second.bytes) return it;
    const bool front = !mapped_before(s, it) && it->first + it->second.bytes != it->second.region->writable;
    if (split(s, it, front ? bytes : it->second.bytes - bytes) && !front) ++it;
    return it;
}

// Gives back the chosen stretches: each run of them side by side in one
// region as one stretch, with one system call, made with the store's lock
// released unless `lock` is null. When `unmapping`, runs go with their
// address space (kept and clean ones together), where that makes no hole
// or a slot is spare, else a kept run's pages go; otherwise a kept run's
// pages go, those the system refused before too (a host may have unlocked
// its memory since). A clean run with no slot spare is indexed again; one
// with kept ones in it goes, or stays, as a whole.
void give_back_chosen(Store& s, Lock* lock, bool unmapping) {
    std::vector<uintptr_t>& at = s.chosen;
    if (at.empty()) return;
    std::sort(at.begin(), at.end());
    s.kept.remove(at);
    s.keptByAddress.remove(at);
    s.clean.remove(at);
    s.keptByAge.remove(at);
    size_t runs = 0;
    auto run = s.stretches.end();
    for (const uintptr_t a : at) {
        const auto it = s.stretches.find(a);
        Stretch& t = it->second;
        tally(s, it, false, false);
        t.chosen = false;
        t.stuck = false;  // chosen (everything going back, a region's end), pages refused before are tried again
        if (runs > 0 && side_by_side(run, it) && (unmapping || run->second.state == t.state)) {
            Stretch& head = run->second;
            if (t.state == State::kept) {  // a run with kept pages purges them where its address space stays
                if (head.state != State::kept) head.used = t.used;
                head.state = State::kept;
            }
            head.bytes += t.bytes;
            --t.region->stretches;
            drop(s, it);
            continue;
        }
        at[runs++] = a;
        run = it;
    }
    at.resize(runs);
    // All counted again before any goes back: a run purged at once (below)
    // may join a clean one below it, and only ever a run below grows so.
    for (const uintptr_t a : at) tally(s, s.stretches.find(a), true, false);
    Going g;
    for (size_t n = runs; n-- > 0;) {
        const auto it = s.stretches.find(at[n]);
        const Stretch& t = it->second;
        tally(s, it, false);
        if (unmapping && may_unmap(s, it)) {
            start_going(s, it, true, g);
        } else if (t.state == State::kept) {
            start_going(s, it, false, g);
        } else {
            tally(s, it, true);
            continue;
        }
        if (g.n == Going::kRoom) give_back_going(s, nullptr, g);  // more runs than a share holds: under the lock
    }
    at.clear();
    give_back_going(s, lock, g);
}

// Chooses kept stretches from the longest unused on, within the share:
// those given back at `limit` or before, and as many more as make `excess`
// bytes (of the last, only the part that takes). Each takes along the kept
// ones side by side with it that are due too, or that fit in the rest of
// `excess` whatever their age: they go back in one run, with one call,
// where the strict order of age could cost a call a block. A block larger
// than what is left of the share goes a share at a time. True when the
// share ran out first.
bool choose_oldest(Store& s, Clock::time_point limit, size_t excess, Share& share) {
    size_t bytes = 0;
    // Whether `other`, of the stretches a and b side by side, goes along.
    auto along = [&](Stretches::iterator a, Stretches::iterator b, Stretches::iterator other) {
        const Stretch& t = other->second;
        return side_by_side(a, b) && t.state == State::kept && !t.stuck && !t.chosen && share.left() &&
               share.cost(*t.region, t.bytes) <= share.bytes && (t.used <= limit || bytes + t.bytes <= excess);
    };
    for (size_t n = 0; n < s.keptByAge.keys.size(); ++n) {
        const Key k = s.keptByAge.keys[n];
        if (k.used > limit && bytes >= excess) return false;
        if (!share.left()) return true;
        auto it = s.stretches.find(k.at);
        if (it->second.chosen) continue;  // in the run of one before
        // (a part leaves the share, or the excess, spent: the last one chosen)
        const size_t room = share.room(*k.region);
        it = part(s, it, k.used > limit ? std::min(room, excess - bytes) : room);
        bytes += it->second.bytes;
        if (!choose(s, it, share)) return false;
        for (auto next = std::next(it);
             next != s.stretches.end() && along(std::prev(next), next, next) && choose(s, next, share); ++next)
            bytes += next->second.bytes;
        for (auto prev = it; prev != s.stretches.begin() && along(std::prev(prev), prev, std::prev(prev)) &&
                             choose(s, std::prev(prev), share);
             --prev)
            bytes += std::prev(prev)->second.bytes;
    }
    return false;
}

// Under a writable budget: once more than `budget` stays writable beyond
// the blocks handed out, free stretches are unmapped until no more than a
// sixteenth less does (a give-back every so often, not one at each give),
// within the share: the ends of the regions first (no new mapping), then
// clean stretches, the largest first (of huge pages before plain ones),
// and kept ones, the longest unused first (holes, while slots are spare).
// Returns whether the share ran out with the budget getting nearer.
bool hold_writable(Store& s, Lock* lock, size_t budget, Share& share) {
    const size_t target = budget - budget / 16;
    if (s.writable - s.handedOut <= (s.trimmingWritable ? target : budget)) {
        s.trimmingWritable = false;
        return false;
    }
    // (what is going with its address space no longer counts as writable)
    auto excess = [&] {
        const size_t held = s.writable - s.handedOut;
        return held > target ? held - target : 0;
    };
    const size_t before = excess();
    // From each region's end down, the free stretches side by side (of the
    // lowest, the back part that the excess and the share hold) go as one
    // run: one call, and no new mapping, as the reserve beyond goes along.
    size_t bytes = 0;
    for (size_t r = s.regions.size(); r-- > 0 && bytes < excess() && share.left();) {
        Region& region = *s.regions[r];
        auto it = last_stretch(s, region);
        if (it == s.stretches.end() || !is_free(it) || makes_hole(s, it)) continue;
        for (;;) {
            const size_t want = rounded(region.kind, std::min(excess() - bytes, share.room(region)));
            if (want < it->second.bytes && split(s, it, it->second.bytes - want)) ++it;
            bytes += it->second.bytes;
            if (!choose(s, it, share) || bytes >= excess() || !share.left() || it == s.stretches.begin()) break;
            const auto below = std::prev(it);
            if (!side_by_side(below, it) || !is_free(below)) break;
            it = below;
        }
    }
    give_back_chosen(s, lock, true);
    // Once only holes are left and no slot is spare, not until the slots
    // are counted again: a give walks the ends of the regions (no slot
    // needed), not every stretch.
    if (excess() > 0 && s.slotsShort && s.slotsKnown && Clock::now() - s.slotsRead < kReadEvery)
        return !share.left();
    bytes = 0;
    for (size_t n = s.clean.keys.size(); n-- > 0 && bytes < excess() && share.left();) {
        auto it = s.stretches.find(s.clean.keys[n].at);
        // Its pages are gone already: it goes with a hole or not at all
        // (chosen anyway, it would spend the share at every call).
        if (!may_unmap(s, it)) continue;
        it = part(s, it, std::min(excess() - bytes, share.room(*it->second.region)));
        bytes += it->second.bytes;
        if (!choose(s, it, share)) break;
    }
    if (bytes < excess()) choose_oldest(s, Clock::time_point::min(), excess() - bytes, share);
    give_back_chosen(s, lock, true);
    // A share that ran out with the budget getting nearer leaves the rest
    // due at once; one that gave back nothing waits for slots.
    const bool nearer = excess() < before;
    s.slotsShort = excess() > 0 && (share.left() || !nearer);
    s.trimmingWritable = excess() > 0 && nearer;
    return excess() > 0 && !share.left() && nearer;
}

bool idle_held() { return g_idleHolds.load(std::memory_order_relaxed) > 0; }

void note_idle_due(Store& s, Clock::time_point now) {
    const std::vector<Key>& byAge = s.keptByAge.keys;
    const Clock::time_point due = s.more                          ? now
                                  : byAge.empty() || idle_held() ? Clock::time_point::max()
                                                                  : byAge.front().used + idle_release();
    idle_due.store(due == Clock::time_point::max() ? 0 : due.time_since_epoch().count(), std::memory_order_relaxed);
}

// Unmaps the regions that hold nothing: their stretches, clean, lie
// between holes (clean ones side by side join), so each goes with a call
// of its own, and makes no new mapping (but beside another region's pages:
// only while slots are spare); the last takes the reserve along. One the
// system would not unmap stays (its stretches free) for the next block and
// the next try. With `lock`, the calls are made with it released, and one
// share of them at most: returns whether some were left for the next
// call. A stretch that cannot go spends none of it, so the regions below
// it are reached all the same.
bool unmap_empty_regions(Store& s, Lock* lock) {
    Share share;
    share.bytes = SIZE_MAX;  // only calls count: the pages are gone already
    bool more = false;
    for (size_t r = s.regions.size(); r-- > 0 && !more;) {
        Region* region = s.regions[r];
        if (region->busy != 0) continue;  // (going stretches count)
        if (region->stretches == 0) {     // never made writable: address space alone, no pages
            if ((more = lock && !share.left())) break;
            // (a reserve given back already leaves nothing to unmap)
            if (region->end == region->base ||
                munmap(reinterpret_cast<void*>(region->base), region->end - region->base) == 0) {
                share.spend(*region, 0, true);
                forget_region(s, region);
            }
            continue;
        }
        for (auto it = s.stretches.lower_bound(region->base); it != s.stretches.end() && it->first < region->writable;
             ++it) {
            if (it->second.region != region || !may_unmap(s, it)) continue;  // (another region's, in a hole)
            if ((more = lock && !share.left())) break;
            choose(s, it, share);
        }
    }
    give_back_chosen(s, lock, true);
    if (s.regions.empty()) {
        // Nothing left: the bookkeeping's own room goes too (shutdown).
        for (std::vector<Key>* keys : {&s.kept.keys, &s.clean.keys, &s.keptByAddress.keys, &s.keptByAge.keys})
            std::vector<Key>().swap(*keys);
        std::vector<uintptr_t>().swap(s.chosen);
        std::vector<Region*>().swap(s.regions);
        Stretches().swap(s.spare);
    }
    return more;
}

// The store's upkeep, at a take or give and at release_idle: the kept
// pages unused since `limit` go back, and what is held beyond the budget,
// one share of them, given back with the lock released; what is left is
// due at once. With a `limit` (idle pages due), the regions left empty are
// unmapped too, within a share of calls more. Nothing while a thread waits
// for what is going back to settle: all of it is due at once then.
void tend(Store& s, Lock& lock, Clock::time_point now, Clock::time_point limit, size_t given = 0) {
    if (s.waiting > 0) {
        s.more = true;
        note_idle_due(s, now);
        return;
    }
    Share share = share_of(s, now);
    const size_t budget = writable_budget(s, now);
    const bool capped = budget != SIZE_MAX;
    // Under a budget a give pays for its own block at least, as the heap's
    // free pays for its own munmap: a host that frees a large picture and
    // then mallocs has the room at once, not a share a call later.
    if (capped) share.bytes = std::max(share.bytes, given);
    bool more = capped && hold_writable(s, &lock, budget, share);  // the ends of the regions first: no slot needed
    // Pages the system refused stay kept whatever is chosen: beyond the
    // budget they would have every block given back chosen at once.
    const size_t movable = s.keptBytes - s.stuckBytes;
    s.trimmingKept = movable > (s.trimmingKept ? kKeptAfterGivingBack : kMaxKeptBytes);
    const Clock::time_point idle = idle_held() ? Clock::time_point::min() : limit;
    if (choose_oldest(s, idle, s.trimmingKept ? movable - kKeptAfterGivingBack : 0, share)) more = true;
    give_back_chosen(s, &lock, capped);
    if (limit != Clock::time_point::min() && unmap_empty_regions(s, &lock)) more = true;
    s.more = more;
    note_idle_due(s, now);
}

void tend_if_due(Store& s, Lock& lock) {
    Clock::time_point now;
    if (idle_is_due(now)) tend(s, lock, now, now - idle_release());
}

// The start of the shortest run of adjacent kept stretches of one region
// and kind that together hold `need` bytes, 0 if none. Walks the kept
// stretches by address, never the blocks handed out.
uintptr_t kept_run(const Store& s, Kind kind, size_t need) {
    if (s.keptBytes < need) return 0;
    const std::vector<Key>& keys = s.keptByAddress.keys;
    uintptr_t best = 0;
    size_t bestBytes = 0, from = 0, total = 0;
    for (size_t to = 0; to < keys.size(); ++to) {
        if (keys[to].kind != kind) {  // no run goes through a stretch of another kind
            from = to + 1;
            total = 0;
            continue;
        }
        // A gap, or another region (one may lie in a hole of another): a new run.
        if (to > from &&
            !(keys[to - 1].at + keys[to - 1].bytes == keys[to].at && keys[to - 1].region == keys[to].region)) {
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

// The start of the run of kept stretches side by side (of one region, none
// stuck) that holds the block of plain pages this thread gave back last
// (another thread's, such as the start-up work's, lies in another core's
// caches), when the run holds `need` bytes and not much more (a small
// block does not split a large run that a large block may want whole); 0
// otherwise. A host that takes and gives back blocks of many sizes one
// after another then gets the pages it gave back last, still in the
// core's caches, as malloc's heap hands back the chunk freed last; blocks
// given back and taken again in the same order (a detector's maps, pass
// after pass) start where they did. Walks the neighbours only up to the
// most it would take.
uintptr_t recent_run(Store& s, Kind kind, size_t need) {
    if (kind != plain || t_recent == 0) return 0;
    const auto it = s.stretches.find(t_recent);
    auto joins = [](Stretches::iterator a, Stretches::iterator b, Stretches::iterator other) {
        return side_by_side(a, b) && other->second.state == State::kept && !other->second.stuck;
    };
    if (it == s.stretches.end() || it->second.state != State::kept || it->second.stuck ||
        it->second.region->kind != kind)
        return 0;
    const size_t most = need + std::max(need, kHugePage);
    size_t total = it->second.bytes;
    auto first = it;
    while (total <= most && first != s.stretches.begin() && joins(std::prev(first), first, std::prev(first)))
        total += (--first)->second.bytes;
    for (auto last = it, next = std::next(it); total <= most && next != s.stretches.end() && joins(last, next, next);
         last = next++)
        total += next->second.bytes;
    return total >= need && total <= most ? first->first : 0;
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
            --head->second.region->stretches;
            drop(s, next);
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
    head->second.stuck = false;  // given back, it is tried again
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
    Stretches::iterator it;
    try {
        it = s.stretches.emplace(r.writable, Stretch{bytes, State::clean, &r, {}}).first;
    } catch (const std::bad_alloc&) {
        // no node for it: the room stays reserve, uncharged
        mprotect(reinterpret_cast<void*>(r.writable), bytes, PROT_NONE);
        throw;
    }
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
    if (const uintptr_t at = recent_run(s, kind, need)) return carve(s, at, need);
    // Kept pages of a region for larger blocks of huge pages serve too,
    // rather than fresh ones (a block of plain pages is not served so: it
    // would take a whole huge page).
    const int lastKind = kind == plain ? plain : kKinds - 1;
    for (int k = kind; k <= lastKind; ++k) {
        if (const uintptr_t at = s.kept.fit(Kind(k), need)) return carve(s, at, need);
        if (const uintptr_t at = kept_run(s, Kind(k), need)) return carve(s, at, need);
    }
    if (const uintptr_t at = s.clean.fit(kind, need)) return carve(s, at, need);
    for (Region* r : s.regions)
        if (r->kind == kind && grow(s, *r, need)) return carve(s, s.clean.fit(kind, need), need);
    Region* r = map_region(s, kind, need, ownSize);
    if (!r) return {};
    if (!grow(s, *r, need)) {
        unmap_empty_regions(s, nullptr);  // not kept: near the system's limit on mappings it holds a host's slot
        return {};
    }
    return carve(s, s.clean.fit(kind, need), need);
}

// Everything free goes back (before a take reports that the system has no
// room, and at release_kept), at once and under the lock: what other
// threads are giving back first settles, then each run of free stretches
// goes with one call, those at the ends of the regions with their
// reserves, those inside unmapped while slots are spare, else purged. The
// reserves of the other regions go too. Walks the free stretches alone.
void give_back_everything(Store& s, Lock& lock) {
    wait_settled(s, lock);
    for (const auto* index : {&s.kept.keys, &s.clean.keys})
        for (const Key& key : *index)
            if (s.chosen.size() < s.chosen.capacity()) s.chosen.push_back(key.at);  // room made by take()
    give_back_chosen(s, nullptr, true);
    for (Region* r : s.regions)
        if (r->end != r->writable && munmap(reinterpret_cast<void*>(r->writable), r->end - r->writable) == 0)
            r->end = r->writable;
    unmap_empty_regions(s, nullptr);
    s.more = false;
    note_idle_due(s, Clock::now());
}

}  // namespace

Block take(size_t bytes) noexcept {
    if (bytes > kLargestBlock) return {};
    Store& s = store();
    Lock lock(s.mutex);
    tend_if_due(s, lock);
    Block b;
    try {
        b = take_locked(s, bytes, false);
    } catch (const std::bad_alloc&) {
        b = {};  // the store's own bookkeeping had no room: the same retry
    }
    if (b.p) return b;
    give_back_everything(s, lock);
    try {
        return take_locked(s, bytes, true);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

bool give(void* p) noexcept {
    if (!p || reinterpret_cast<uintptr_t>(p) % kPage != 0) return false;
    Store& s = store();
    Lock lock(s.mutex);
    const auto it = s.stretches.find(reinterpret_cast<uintptr_t>(p));
    if (it == s.stretches.end() || it->second.state != State::handed_out) return false;
    Clock::time_point now;
    const bool due = idle_is_due(now);
    if (!due) now = Clock::now();
    it->second.used = now;
    set_state(s, it, State::kept);
    t_recent = it->first;
    tend(s, lock, now, due ? now - idle_release() : Clock::time_point::min(), it->second.bytes);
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
    Lock lock(s.mutex);
    tend(s, lock, now, now - idle_release());
}

void release_kept() noexcept {
    Store& s = store();
    Lock lock(s.mutex);
    give_back_everything(s, lock);
}

Usage usage() noexcept {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    Usage u;
    u.regions = s.regions.size();
    u.handed_out = s.handedOut;
    u.kept = s.keptBytes;
    u.kept_stretches = s.kept.keys.size();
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

IdleHold::IdleHold() noexcept {
    g_idleHolds.fetch_add(1, std::memory_order_relaxed);
    // A call under way that chose idle pages before the hold is done with them.
    Store& s = store();
    Lock lock(s.mutex);
    wait_settled(s, lock);
}

IdleHold::~IdleHold() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    g_idleHolds.fetch_sub(1, std::memory_order_relaxed);
    note_idle_due(s, Clock::now());
}

void set_give_back_hook(GiveBackHook hook) noexcept { g_giveBackHook.store(hook, std::memory_order_release); }

void assume_strict_overcommit(bool strict) noexcept { g_strict.store(strict ? 1 : 0, std::memory_order_relaxed); }

}  // namespace page_store
