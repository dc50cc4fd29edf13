// Storage for large buffers (pictures, the copies made of them, decoding
// rows) that does not fault page by page on every new picture and goes back
// to the system when the library is done with it.
//
// A buffer of kLargeBuffer bytes or more, and (outside AddressSanitizer
// builds) one of page_memory::kOwnPagesFrom bytes and more, is a block of
// the library's own pages (pool/page_store.h): from kLargeBuffer on aligned
// to and made of whole huge pages, advised for transparent huge pages where
// the system offers them, so fresh storage costs one fault per 2 MiB
// instead of one per 4 KiB, and fresh pages are made present in one call.
// A freed buffer's pages are kept and serve the next buffer of any size
// they hold, so a host that hands in one picture after another, of one
// size or of many, reuses memory already in place and faults not at all;
// what stays unused goes back to the system (page_store::kIdleRelease,
// kMaxKeptBytes). Smaller buffers come from malloc.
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

}  // namespace large_buffers
