// The library's own pages: every block of page_memory::kOwnPagesFrom bytes
// and more (models, pictures, the detector's maps, scratch) is carved from
// a few large mappings of the library's ("regions"), never from the host's
// heap. This store is the library's one cache of such pages; what it
// promises holds for every block:
//
// - Reuse. A freed block is kept, its pages present, and serves the next
//   request it holds: one of the size given back is found whole (kept
//   blocks never join), a smaller one is split off the front of the
//   smallest kept block that holds it, a larger one is carved from
//   adjacent kept blocks together; a block of huge pages is also served by
//   a kept block of a region for blocks larger than a huge region. Kept
//   blocks of plain pages serve only blocks of plain pages, and the other
//   way round (below: kinds of regions). A block of plain pages comes
//   first from the run of kept blocks side by side around the one its
//   thread gave back last, carved from the run's start, where the run
//   holds it and not much more (the block, plus its own size or 2 MiB,
//   whichever is more): as malloc's heap hands back the chunk freed last,
//   those pages are likely still in the core's caches. So a host that
//   hands in pictures of many sizes, and a detector that takes and gives
//   back its maps pass after pass, reuse memory already in place: no
//   system call, no page fault, and most bytes in the cache.
// - Idle pages go back. Pages kept unused for idle_release() go back to the
//   system at the store's next take or give, or at release_idle_if_due()
//   (every exported function calls it), whatever the host does with the
//   blocks around them, as each kept block has its own age: their pages
//   (MADV_DONTNEED), or under a writable budget (below) their address
//   space. The longest unused go once more than kMaxKeptBytes are kept
//   (but those the system refused, below). release_kept() hands back
//   everything (ZEVA_Finalize, unloading) and unmaps the regions left
//   empty.
// - A bounded share. Blocks side by side go back together, with one
//   system call. One take, give or release_idle() gives back one share at
//   most: kShareCalls runs and kShareBytes of plain pages (a part of a
//   block of huge pages rounded up to whole ones), a few milliseconds. A huge region's bytes count an eighth once a purge of it
//   went as fast as huge pages go, in full otherwise (huge pages off for
//   the process or the system, or not granted); counted an eighth, its
//   pages go in pieces of kShareBytes, and a piece that went as slowly as
//   plain pages go ends the call (the region's bytes count in full from
//   then on, the rest is due at once). A block larger than what
//   is left of a share goes a share at a time. A call that finds idle
//   pages due also unmaps the regions left empty, within a share of calls
//   more. The rest is due at once, for the next call of any thread. (A
//   take that finds no room, and release_kept(), give back everything at
//   once.)
// - No thread waits for another's give-back. The thread whose take, give
//   or release chose the pages makes the system calls itself, with the
//   store's lock released (page_store.cpp: Going). While pages are going
//   back:
//   - other threads take, give and release, and choose among the rest;
//     what is going is not kept (usage()), and once its address space is
//     going, no longer writable (the budget below);
//   - a take with no room, release_kept() and a fork wait for them (a few
//     milliseconds), so that what they give back is all there is, and a
//     child of fork has none going back; while one waits, the other
//     threads' calls start no give-back of their own (it is due at once,
//     for the calls after), so the wait ends however busy they keep;
//   - a region is not empty while one of its stretches is going: the call
//     that settles the last unmaps it if that call found idle pages due,
//     else a later call that does;
//   - a hole is counted against the spare slots when chosen, and counted
//     back if the system refuses it.
//   Other threads do wait for the lock while its holder reads the count of
//   mappings (below), and while a take with no room or release_kept()
//   gives back everything: those make their calls under the lock.
// - Refusals. Pages the system will not take back (a host that locked its
//   memory, mlockall) go with their address space where the slot rule
//   below allows; else they stay kept, "stuck", not tried again until
//   they have been handed out once more, or everything goes back (or,
//   under a writable budget, they end a region): then they are tried
//   again, their address space first where the slot rule allows.
// - Mapping slots. Without a writable budget (below), pages going back
//   never unmap part of a region but those the system refuses, so they
//   cost no slot below the system's limit on mappings (vm.max_map_count),
//   and the library holds two mappings a region whatever the number of
//   blocks. A free stretch inside a region is unmapped (a hole: one
//   mapping more; so is one at a region's edge beside another region's
//   pages, as the system joins regions side by side into one mapping) only
//   by release_kept(), a take with no room, the refusals above, the budget
//   below and the unmapping of a region left empty, and only while the
//   process keeps more than kSlotsToSpare slots below the limit. The count
//   is read from /proc at most once a second, under the store's lock (at
//   64,000 mappings a read takes some 20-35 ms); the host's own mappings
//   since are not seen.
// - A writable budget where the system charges every writable page,
//   present or not: under strict overcommit (vm.overcommit_memory = 2,
//   read when the store first needs it) and under a data limit
//   (RLIMIT_DATA, read at most once a second). A region is reserved
//   without access and made writable as it fills, so the system charges
//   only what is used. There the store holds no more writable bytes beyond
//   the blocks handed out than kMaxKeptBytes (under a data limit, an
//   eighth of the limit if that is less); once over it, it unmaps free
//   stretches until a sixteenth less is held (a give at least its own
//   block's bytes at once, as the heap's free would): first those that end a
//   region's writable part, with the reserve beyond (no new mapping), then
//   holes while slots are spare. (A take may add the rest of its region's
//   last growth, 8 MiB at most, until the next give.) There pages that go
//   back for their age go with their address space too (holes while slots
//   are spare, else their pages alone). Otherwise pages that went back
//   stay writable in their region until the region is empty or
//   release_kept().
// - No failure the heap would not have. A take the system has no room for
//   (address space, commit charge) gives back every free stretch (unmapped
//   where that costs no slot or slots are spare, else its pages purged),
//   the reserves and the empty regions, then asks for a region of the
//   block's own size (for a block of huge pages rounded up to whole huge
//   pages, and 2 MiB more to align it): what malloc would map in its place.
// - A give never allocates. Each take sets room aside first (spare nodes,
//   room in the indexes) for what the gives and releases up to the next
//   take may need, and a node that leaves the map refills the spare ones,
//   so giving back and releasing never fail.
// - Kinds of regions. Blocks of kHugePage bytes and more come from regions
//   aligned to huge pages and advised for transparent huge pages, in whole
//   huge pages (256 MiB each, or one of a larger block's own size, which
//   only blocks that large take fresh pages from); smaller ones from
//   regions of plain pages (64 MiB each), in whole pages.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace page_store {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kIdleRelease{2000};

// How long kept pages stay unused before they go back: kIdleRelease, unless
// set otherwise. Only tests set it (much shorter, so that a check that
// counts on pages staying kept without an IdleHold fails on any machine,
// not only on a slow one).
std::chrono::nanoseconds idle_release() noexcept;
void set_idle_release(std::chrono::nanoseconds after) noexcept;

// While one lives, no kept page goes back for being unused, at any call
// (past kMaxKeptBytes kept, the writable budget, a take with no room and
// release_kept() still give pages back): a test that checks what stays kept holds it, whatever the
// machine's speed. Holds nest; when the last ends, idle pages are due as
// before. Only tests hold one.
class IdleHold {
public:
    IdleHold() noexcept;
    ~IdleHold();
    IdleHold(const IdleHold&) = delete;
    IdleHold& operator=(const IdleHold&) = delete;
};
// Once more than kMaxKeptBytes are kept, the longest unused go until no
// more than kKeptAfterGivingBack are (with them the kept blocks side by
// side that fit in that: one run, one system call), a share a call, over
// as many calls as that takes: blocks given back one after another then
// cost a give-back every 16 MiB, not one at each give.
constexpr size_t kMaxKeptBytes = size_t(256) << 20;
constexpr size_t kKeptAfterGivingBack = kMaxKeptBytes - (size_t(16) << 20);
constexpr long kSlotsToSpare = 1024;
// What one take, give or release_idle() may spend giving pages back (with
// the store's lock released): runs of blocks side by side (a purge is one
// system call, an unmap two; a run the system refuses one way is tried the
// other, at no further cost to the share), and bytes of plain pages (huge
// pages the system gave go back some ten times faster: an eighth of theirs
// counts). Some 1-2 ms of the calling thread's: an exported function may
// pay two (its own idle check, then its take or give), and a host thread's
// load and free together stay within a few milliseconds. What is left is
// due at once, for the next call.
constexpr int kShareCalls = 16;
constexpr size_t kShareBytes = size_t(16) << 20;

struct Block {
    void* p = nullptr;   // null when the system has no room
    size_t room = 0;     // bytes the block holds: at least those asked for
    bool fresh = false;  // its pages are new ones: zero, not yet present
};

// A block of at least `bytes` (at least one): whole pages, from kHugePage
// on whole huge pages aligned to one. A kept one's contents are left over.
Block take(size_t bytes) noexcept;

// Gives back a block of take(), by its start. False, with nothing done, for
// a pointer the store did not hand out.
bool give(void* p) noexcept;

// The room of a block the store handed out, 0 for any other pointer.
size_t room(const void* p) noexcept;

// Hands back to the system the kept pages unused since `now - idle_release()`
// (and what is kept beyond the budget), one share of them, and unmaps the
// regions left empty; idle_due tells when the rest is due.
void release_idle(Clock::time_point now) noexcept;
// Hands back everything free, as a take with no room does: every kept page,
// the free parts of the regions and their reserves (unmapped where that
// makes no hole or slots are spare), the regions left empty. Waits first for
// what other threads are giving back; holds the store's lock throughout.
void release_kept() noexcept;

// When kept pages are next due to go back, in steady clock ticks (never
// later than that; at once while a share's rest waits; 0 while none are
// kept but those the system refused, and while an IdleHold lives with no
// share's rest waiting). Written under the store's lock.
extern std::atomic<int64_t> idle_due;

// Whether kept pages are due to go back, with `now` read: a load while
// none are kept, a clock read while some are.
inline bool idle_is_due(Clock::time_point& now) noexcept {
    const int64_t due = idle_due.load(std::memory_order_relaxed);
    if (due == 0) return false;
    now = Clock::now();
    return now.time_since_epoch().count() >= due;
}

inline void release_idle_if_due() noexcept {
    Clock::time_point now;
    if (idle_is_due(now)) release_idle(now);
}

// For tests: called by a thread that gives pages back (a purge or an
// unmap), with the store's lock released, right before its system call;
// and with (0, 0) by a thread about to wait for pages going back (a take
// with no room, release_kept(), fork, an IdleHold), the lock held. Null for
// none.
using GiveBackHook = void (*)(uintptr_t at, size_t bytes);
void set_give_back_hook(GiveBackHook hook) noexcept;

// What the store holds now.
struct Usage {
    size_t regions = 0;     // regions mapped
    size_t handed_out = 0;  // bytes in blocks handed out
    size_t kept = 0;        // bytes kept present for reuse
    size_t kept_stretches = 0;
    size_t writable = 0;  // bytes of the regions made writable: what strict overcommit charges
};
Usage usage() noexcept;

// Whether the store holds writable bytes to the budget as under strict
// overcommit: read from vm.overcommit_memory at the first region, unless
// set here (the tests take that path on any system).
bool strict_overcommit() noexcept;
void assume_strict_overcommit(bool strict) noexcept;

}  // namespace page_store
