// The library's own pages: every block of page_memory::kOwnPagesFrom bytes
// and more (models, tensors, scratch, pictures) is carved from a few large
// mappings of the library's ("regions"), never from the host's heap.
//
// - A freed block is kept, its pages present, and serves the next request
//   of any size it holds (the smallest kept stretch that does, split off
//   its front, or else adjacent kept stretches together), so a host that
//   hands in pictures of many sizes reuses memory already in place, as
//   malloc's heap would: no system call, no page fault.
// - Pages kept unused for kIdleRelease go back to the system
//   (MADV_DONTNEED) at the store's next call or at release_idle_if_due()
//   (every exported function calls it), whatever the host does with the
//   blocks around them: freed blocks join a kept neighbour only when they
//   were given back within kJoinSpan of it, so no page goes back later
//   than kIdleRelease + kJoinSpan after its last use. The oldest go once
//   more than kMaxKeptBytes are kept; release_kept() hands back everything
//   (ZEVA_Finalize) and unmaps the regions left empty.
// - Giving pages back never unmaps part of a region, so it never splits a
//   mapping and needs no free slot below the system's limit on mappings
//   (vm.max_map_count): a host near that limit loses neither memory nor
//   slots to the library, which holds two or three mappings a region
//   whatever the number of blocks. A region is reserved without access and
//   made writable as it fills, so the system commits only what is used.
// - Under strict overcommit (vm.overcommit_memory = 2) the system charges
//   every page made writable against its commit limit until it is made
//   inaccessible again, whether present or not: there the store also
//   holds no more writable bytes beyond the blocks handed out than
//   kMaxKeptBytes, turning free stretches back into reserved address space
//   (at the end of a region first, which costs no mapping; inside one only
//   while the process has mapping slots to spare).
// - A block the system has no room for (address space, commit charge)
//   is tried again once every kept page has gone back and every empty
//   region is unmapped, so the store never fails where the heap would not.
// - Blocks of kHugePage bytes and more come from regions aligned to huge
//   pages and advised for transparent huge pages, in whole huge pages;
//   smaller ones from regions of plain pages.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace page_store {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kIdleRelease{2000};
constexpr std::chrono::milliseconds kJoinSpan{500};
constexpr size_t kMaxKeptBytes = size_t(256) << 20;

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

// Hands back to the system the kept pages unused since `now - kIdleRelease`
// and unmaps the regions left empty.
void release_idle(Clock::time_point now) noexcept;
// Hands back every kept page and unmaps the regions left empty.
void release_kept() noexcept;

// When kept pages are next due to go back, in steady clock ticks (never
// later than that; 0 while none are kept).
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

// Caches above the store that keep its blocks for users of their own (the
// detector's maps between passes) let them go as the store lets its kept
// pages go. A keeper notes in `due` (with note_keeper_due) when its
// longest unused block is due; release_idle() then calls
// release(unusedSince), which gives back, inside a GivingUnused scope,
// every block it has kept since `unusedSince` or before. release_kept()
// passes Clock::time_point::max().
struct Keeper {
    const std::atomic<int64_t>* due;  // steady clock ticks; 0 while it keeps nothing
    void (*release)(Clock::time_point unusedSince);
};
constexpr int kMaxKeepers = 4;
// Registers a keeper (as the library loads); false when kMaxKeepers are.
bool add_keeper(const Keeper& keeper) noexcept;
// Sets a keeper's `due` for its longest unused block, kept since `oldest`
// (Clock::time_point::max(): it keeps none), and brings idle_due forward to
// it when that is sooner.
void note_keeper_due(std::atomic<int64_t>& due, Clock::time_point oldest) noexcept;
// A keeper took a block at `given`: its due is noted unless an earlier one
// is (a block taken out again leaves the due early, never late).
inline void note_kept(std::atomic<int64_t>& due, Clock::time_point given) noexcept {
    if (due.load(std::memory_order_relaxed) == 0) note_keeper_due(due, given);
}
// A keeper's release: moves its items (each with the time_point `given`)
// given at `unusedSince` or before from `kept` to `drop`, and notes its due
// from the rest. Throws std::bad_alloc, with nothing moved, when `drop`
// has no room for them.
template <class Item>
void move_unused(std::vector<Item>& kept, Clock::time_point unusedSince, std::atomic<int64_t>& due,
                 std::vector<Item>& drop) {
    drop.reserve(drop.size() + kept.size());
    Clock::time_point oldest = Clock::time_point::max();
    for (size_t i = 0; i < kept.size();) {
        if (kept[i].given <= unusedSince) {
            drop.push_back(std::move(kept[i]));
            if (i + 1 != kept.size()) kept[i] = std::move(kept.back());
            kept.pop_back();
        } else {
            if (kept[i].given < oldest) oldest = kept[i].given;
            ++i;
        }
    }
    note_keeper_due(due, oldest);
}

// Blocks given back on this thread while one lives have been unused for
// kIdleRelease: their pages go back to the system at once.
class GivingUnused {
public:
    GivingUnused() noexcept;
    ~GivingUnused();
    GivingUnused(const GivingUnused&) = delete;
    GivingUnused& operator=(const GivingUnused&) = delete;

    // Whether one lives on this thread: a keeper gives back to the store
    // then, keeping nothing.
    static bool active() noexcept;

private:
    bool outer_;
};

// What the store holds now (for the tests and benchmarks).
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
