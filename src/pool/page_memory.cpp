#include "pool/page_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace page_memory {
namespace {
constexpr uintptr_t kPage = 4096;
}  // namespace

size_t huge_rounded(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

void make_present(void* p, size_t bytes) {
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kPage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

void map_for_reading(const void* p, size_t bytes) {
    if (p == nullptr || bytes == 0) return;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(p) & ~(kPage - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(p) + bytes;
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
}

void* allocate_huge_present(size_t bytes) {
    const size_t rounded = huge_rounded(bytes);
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(p, rounded, MADV_HUGEPAGE);  // advice only: without it the room still works
#endif
    make_present(p, rounded);
    return p;
}

void read_pages(const void* p, size_t bytes) {
    if (p == nullptr || bytes == 0) return;
    const uintptr_t first = reinterpret_cast<uintptr_t>(p);
    unsigned sum = 0;
    for (uintptr_t at = first; at < first + bytes; at = (at & ~(kPage - 1)) + kPage)
        sum += *reinterpret_cast<const volatile unsigned char*>(at);
    (void)sum;
}

void* allocate_present(size_t bytes) {
    // Below a huge page, whole huge pages would mean clearing up to twice
    // the memory asked for.
    if (bytes >= kHugePage) return allocate_huge_present(bytes);
    void* p = std::malloc(bytes ? bytes : 1);
    if (p == nullptr) throw std::bad_alloc();
    make_present(p, bytes);
    return p;
}

}  // namespace page_memory
