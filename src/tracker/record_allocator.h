// Allocator of the tracker's record vectors. A memory of a few thousand
// records is over a hundred megabytes; large blocks are aligned to and
// advised for huge pages, which makes filling fresh memory (loading an
// image, copying a tracker) several times faster than with 4 KiB pages.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

#include "pool/page_memory.h"

template <class T>
struct RecordAllocator {
    using value_type = T;
    static constexpr size_t kHugePage = page_memory::kHugePage;
    static constexpr size_t kLargeBlock = size_t(4) << 20;

    RecordAllocator() = default;
    template <class U>
    RecordAllocator(const RecordAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T) - kHugePage) throw std::bad_alloc();
        const size_t bytes = n * sizeof(T);
        if (bytes < kLargeBlock) return std::allocator<T>().allocate(n);
        // Under AddressSanitizer exactly the bytes, so that its checks see
        // the end of the block.
        const size_t rounded = page_memory::kMallocOnly ? bytes : page_memory::huge_rounded(bytes);
        void* p = nullptr;
        if (posix_memalign(&p, kHugePage, rounded) != 0) throw std::bad_alloc();
        ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure is harmless
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n * sizeof(T) < kLargeBlock) std::allocator<T>().deallocate(p, n);
        else std::free(p);
    }
};

template <class T, class U>
bool operator==(const RecordAllocator<T>&, const RecordAllocator<U>&) {
    return true;
}
template <class T, class U>
bool operator!=(const RecordAllocator<T>&, const RecordAllocator<U>&) {
    return false;
}
