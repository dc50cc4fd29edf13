// Storage for large buffers (pictures, the copies made of them, decoding
// rows) that does not fault page by page on every new picture and goes back
// to the system when the library is done with it.
//
// A buffer of page_memory::kOwnPagesFrom bytes and more is a block of the
// library's own pages (pool/page_store.h): from kLargeBuffer on aligned to
// and made of whole huge pages, advised for transparent huge pages where
// the system offers them, so fresh storage costs one fault per 2 MiB
// instead of one per 4 KiB, and fresh pages are made present in one call.
// A freed buffer's pages are kept and serve the next buffer of any size
// they hold, so a host that hands in one picture after another, of one
// size or of many, reuses memory already in place and faults not at all;
// what stays unused goes back to the system (page_store::kIdleRelease,
// kMaxKeptBytes). Smaller buffers come from malloc, and so does every
// buffer under AddressSanitizer (page_memory::kMallocOnly), of exactly the
// bytes asked for and given back with free: its checks then see a write
// one byte past a picture's last row, and a read after its release, at
// any size.
#pragma once

#include <cstddef>

namespace large_buffers {

constexpr size_t kLargeBuffer = size_t(2) << 20;

// Whether a buffer of `bytes` is a block of the library's own pages.
bool mapped(size_t bytes);

// Room for `bytes` (at least one byte), contents undefined; null when
// memory is short.
void* allocate(size_t bytes);
// As allocate, every byte zero.
void* allocate_zeroed(size_t bytes);
// Gives back a buffer from allocate or allocate_zeroed; null is accepted.
// A pointer the store did not hand out is passed to std::free.
void release(void* p);

// The buffer p, of `bytes` bytes, is used for its first `used` bytes only
// from now until its release (a smaller picture taken in place): under
// AddressSanitizer the rest is marked out of bounds, so that an access past
// the used bytes is reported as one past a buffer of that size would be.
// Does nothing in other builds.
void shrink(void* p, size_t bytes, size_t used) noexcept;

}  // namespace large_buffers
