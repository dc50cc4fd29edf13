// The library's own pages: every block of page_memory::kOwnPagesFrom bytes
// and more (models, tensors, scratch, pictures) is carved from a few large
// mappings of the library's ("regions"), never from the host's heap.
//
// - A freed block is kept, its pages present, and serves the next request
//   of any size it holds (the smallest kept stretch that does, split off
//   its front), so a host that hands in pictures of many sizes reuses
//   memory already in place, as malloc's heap would: no system call, no
//   page fault.
// - What stays kept unused for kIdleRelease goes back to the system
//   (MADV_DONTNEED) at the store's next call or at release_idle_if_due()
//   (every exported function calls it), and so does the oldest once more
//   than kMaxKeptBytes are kept; release_kept() hands back everything
//   (ZEVA_Finalize) and unmaps the regions left empty.
// - Giving pages back never unmaps part of a region, so it never splits a
//   mapping and needs no free slot below the system's limit on mappings
//   (vm.max_map_count): a host near that limit loses neither memory nor
//   slots to the library, which holds two or three mappings a region
//   whatever the number of blocks. A region is reserved without access and
//   made writable as it fills, so the system commits only what is used.
// - Blocks of kHugePage bytes and more come from regions aligned to huge
//   pages and advised for transparent huge pages, in whole huge pages;
//   smaller ones from regions of plain pages.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace page_store {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kIdleRelease{2000};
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

// When the oldest kept pages are due to go back, in steady clock ticks
// (never later than that; 0 while none are kept).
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

// What the store holds now (for the tests and benchmarks).
struct Usage {
    size_t regions = 0;     // regions mapped
    size_t handed_out = 0;  // bytes in blocks handed out
    size_t kept = 0;        // bytes kept present for reuse
    size_t kept_stretches = 0;
};
Usage usage() noexcept;

}  // namespace page_store
