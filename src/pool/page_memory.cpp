#include "pool/page_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "pool/page_store.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace page_memory {
namespace {

// A block of malloc's of exactly `bytes` (at least one), aligned to
// `alignment` (0: malloc's own). posix_memalign rather than aligned_alloc:
// the latter wants a multiple of the alignment, and rounding up would
// leave room past the end that AddressSanitizer cannot see.
void* malloc_block(size_t bytes, size_t alignment) {
    void* p = nullptr;
    if (alignment == 0)
        p = std::malloc(bytes ? bytes : 1);
    else if (posix_memalign(&p, alignment, bytes ? bytes : 1) != 0)
        p = nullptr;
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

size_t huge_rounded(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
size_t page_rounded(size_t bytes) { return (bytes + kPage - 1) & ~size_t(kPage - 1); }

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

void read_pages(const void* p, size_t bytes) {
    if (p == nullptr || bytes == 0) return;
    const uintptr_t first = reinterpret_cast<uintptr_t>(p);
    unsigned sum = 0;
    for (uintptr_t at = first; at < first + bytes; at = (at & ~(kPage - 1)) + kPage)
        sum += *reinterpret_cast<const volatile unsigned char*>(at);
    (void)sum;
}

bool own_pages(size_t bytes) { return !kMallocOnly && bytes >= kOwnPagesFrom; }

void* allocate(size_t bytes, bool& fresh) {
    if (!own_pages(bytes)) {
        // Below kOwnPagesFrom, and every block under AddressSanitizer:
        // exactly `bytes`, aligned as promised.
        fresh = false;  // unknown
        return malloc_block(bytes, bytes >= kOwnPagesFrom ? kBlockAlignment : 0);
    }
    const page_store::Block b = page_store::take(bytes);
    if (b.p == nullptr) throw std::bad_alloc();
    fresh = b.fresh;
    return b.p;
}

void* allocate(size_t bytes) {
    bool fresh = false;
    return allocate(bytes, fresh);
}

void release(void* p, size_t bytes) noexcept {
    if (p == nullptr) return;
    if (own_pages(bytes))
        page_store::give(p);
    else
        std::free(p);
}

void* allocate_huge_present(size_t bytes) {
    // Under AddressSanitizer alignment to a huge page means nothing, and
    // would hold 2 MiB of address space (and its shadow) a block in its
    // quarantine.
    const size_t size = kMallocOnly ? bytes : huge_rounded(bytes);
    void* p = allocate(size);
    make_present(p, size);
    return p;
}

void release_huge(void* p, size_t bytes) noexcept { release(p, kMallocOnly ? bytes : huge_rounded(bytes)); }

void* allocate_present(size_t bytes) {
    // Below a huge page, whole huge pages would mean clearing up to twice
    // the memory asked for.
    void* p = allocate(bytes);
    make_present(p, bytes);
    return p;
}

}  // namespace page_memory
