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

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMallocOnly = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMallocOnly = true;
#else
constexpr bool kMallocOnly = false;
#endif
#else
constexpr bool kMallocOnly = false;
#endif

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
    void* p = nullptr;
    fresh = true;
    if (!own_pages(bytes)) {
        if (bytes >= kHugePage)
            p = std::aligned_alloc(kHugePage, huge_rounded(bytes));
        else if (bytes >= kOwnPagesFrom)
            p = std::aligned_alloc(64, (bytes + 63) & ~size_t(63));
        else
            p = std::malloc(bytes ? bytes : 1);
        fresh = false;  // unknown
    } else {
        const page_store::Block b = page_store::take(bytes);
        p = b.p;
        fresh = b.fresh;
    }
    if (p == nullptr) throw std::bad_alloc();
    return p;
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
    const size_t rounded = huge_rounded(bytes);
    void* p = allocate(rounded);
#ifdef MADV_HUGEPAGE
    if (!own_pages(rounded)) madvise(p, rounded, MADV_HUGEPAGE);  // the store advises its own
#endif
    make_present(p, rounded);
    return p;
}

void release_huge(void* p, size_t bytes) noexcept { release(p, huge_rounded(bytes)); }

void* allocate_present(size_t bytes) {
    // Below a huge page, whole huge pages would mean clearing up to twice
    // the memory asked for.
    void* p = allocate(bytes);
    make_present(p, bytes);
    return p;
}

}  // namespace page_memory
