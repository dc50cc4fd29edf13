// Fresh memory with its pages made present up front. A page fault per 4 KiB
// page costs far more than filling the page (above all in a virtual
// machine), so storage that is filled at once or read at random is asked
// for in whole pages, in one system call, and in huge pages where the
// system offers them. Kernels before Linux 5.14 refuse the population
// calls, which only costs the call.
#pragma once

#include <cstddef>

namespace page_memory {

constexpr size_t kHugePage = size_t(2) << 20;

// `bytes` rounded up to whole huge pages.
size_t huge_rounded(size_t bytes);

// The whole pages inside [p, p + bytes) made present and writable.
void make_present(void* p, size_t bytes);

// The pages holding [p, p + bytes) mapped for reading.
void map_for_reading(const void* p, size_t bytes);

// One byte of each page holding [p, p + bytes) read: mapped is not yet
// cheap, as under some hypervisors the first read of each page still traps
// (measured: about 2 us a page).
void read_pages(const void* p, size_t bytes);

// Room for `bytes`, its pages present: in whole huge pages from 2 MiB on
// (as allocate_huge_present), else from malloc. Free it with std::free.
// Throws std::bad_alloc.
void* allocate_present(size_t bytes);

// Room for `bytes` in whole huge pages (aligned to one, advised as such),
// its pages present. Free it with std::free. Throws
// std::bad_alloc.
void* allocate_huge_present(size_t bytes);

}  // namespace page_memory
