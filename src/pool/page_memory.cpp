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
size_t mapped_size(size_t bytes) { return bytes >= kHugePage ? huge_rounded(bytes) : page_rounded(bytes); }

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

void* map(size_t bytes) {
    const size_t capacity = mapped_size(bytes);
    if (capacity < kHugePage) {
        void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    // Mapped one huge page longer than needed and trimmed to a huge-page
    // boundary, so that every 2 MiB of the block can be one huge page.
    const size_t span = capacity + kHugePage;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (begin + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (aligned > begin) munmap(raw, aligned - begin);
    const uintptr_t end = begin + span, used_end = aligned + capacity;
    if (end > used_end) munmap(reinterpret_cast<void*>(used_end), end - used_end);
    void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    madvise(p, capacity, MADV_HUGEPAGE);  // advice only: without it the block still works
#endif
    return p;
}

bool own_pages(size_t bytes) { return !kMallocOnly && bytes >= kOwnPagesFrom; }

void* allocate(size_t bytes) {
    void* p = nullptr;
    if (!own_pages(bytes)) {
        if (bytes >= kHugePage)
            p = std::aligned_alloc(kHugePage, huge_rounded(bytes));
        else if (bytes >= kOwnPagesFrom)
            p = std::aligned_alloc(64, (bytes + 63) & ~size_t(63));
        else
            p = std::malloc(bytes ? bytes : 1);
    } else {
        p = map(bytes);
    }
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void release(void* p, size_t bytes) noexcept {
    if (p == nullptr) return;
    if (own_pages(bytes))
        munmap(p, mapped_size(bytes));
    else
        std::free(p);
}

void* allocate_huge_present(size_t bytes) {
    const size_t rounded = huge_rounded(bytes);
    void* p = allocate(rounded);
#ifdef MADV_HUGEPAGE
    if (!own_pages(rounded)) madvise(p, rounded, MADV_HUGEPAGE);  // map() advised its own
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
