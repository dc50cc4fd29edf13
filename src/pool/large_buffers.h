// Storage for large buffers (pictures, the copies made of them, decoding
// rows) that does not fault page by page on every new picture and goes back
// to the system when the library is done with it.
//
// A buffer of kLargeBuffer bytes or more is a mapping of its own, aligned
// to and made of whole huge pages (advised for transparent huge pages where
// the system offers them), so fresh storage costs one fault per 2 MiB
// instead of one per 4 KiB. A buffer of page_memory::kOwnPagesFrom bytes
// and more (outside AddressSanitizer builds) is a mapping of whole pages:
// malloc would keep it in its heap after the free. A freed mapping is kept
// for the next request of about its size, so a host that hands in one
// picture after another reuses memory already in place and faults not at
// all. The store keeps at most kMaxKeptBuffers buffers and kMaxKeptBytes
// bytes; a kept buffer not taken again within kIdleRelease goes back to
// the system at the store's next call or at release_idle_if_due() (every
// exported function calls it, so a host that went back to small pictures
// does not keep them), and release_kept() hands them all back
// (ZEVA_Finalize calls it). (Marking kept buffers free for the kernel,
// MADV_FREE, cost a third of a fresh 12 MP picture's call in TLB flushes.)
// Smaller buffers come from malloc.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace large_buffers {

constexpr size_t kLargeBuffer = size_t(2) << 20;
constexpr size_t kMaxKeptBuffers = 8;
constexpr size_t kMaxKeptBytes = size_t(256) << 20;
constexpr std::chrono::milliseconds kIdleRelease{2000};

// Whether a buffer of `bytes` is a mapping of the store's.
bool mapped(size_t bytes);

// Room for `bytes` (at least one byte), contents undefined; null when
// memory is short.
void* allocate(size_t bytes);
// As allocate, every byte zero.
void* allocate_zeroed(size_t bytes);
// Gives back a buffer from allocate or allocate_zeroed; null is accepted.
// A pointer the store did not hand out is passed to std::free.
void release(void* p);

// Hands every kept buffer back to the system.
void release_kept();
// Hands back the kept buffers released before `now - kIdleRelease`.
void release_idle(std::chrono::steady_clock::time_point now);

// When the oldest kept buffer has been idle for kIdleRelease, in steady
// clock ticks; 0 while none is kept.
extern std::atomic<int64_t> idle_due;

// release_idle once a kept buffer is due: a load while none is kept, a
// clock read while some are.
inline void release_idle_if_due() {
    const int64_t due = idle_due.load(std::memory_order_relaxed);
    if (due == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now.time_since_epoch().count() >= due) release_idle(now);
}

// What the store holds now (for the tests).
size_t kept_buffers();
size_t kept_bytes();

}  // namespace large_buffers
