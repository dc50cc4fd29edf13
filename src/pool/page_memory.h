// Fresh memory with its pages made present up front. A page fault per 4 KiB
// page costs far more than filling the page (above all in a virtual
// machine), so storage that is filled at once or read at random is asked
// for in whole pages, in one system call, and in huge pages where the
// system offers them. Kernels before Linux 5.14 refuse the population
// calls, which only costs the call. Large blocks also have pages of their
// own (see kOwnPagesFrom).
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace page_memory {

constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t(2) << 20;

// `bytes` rounded up to whole huge pages, or to whole 4 KiB pages.
size_t huge_rounded(size_t bytes);
size_t page_rounded(size_t bytes);

// The whole pages inside [p, p + bytes) made present and writable.
void make_present(void* p, size_t bytes);

// The pages holding [p, p + bytes) mapped for reading.
void map_for_reading(const void* p, size_t bytes);

// One byte of each page holding [p, p + bytes) read: mapped is not yet
// cheap, as under some hypervisors the first read of each page still traps
// (measured: about 2 us a page).
void read_pages(const void* p, size_t bytes);

// Blocks of kOwnPagesFrom bytes and more get pages of the library's own
// (pool/page_store.h): freed, they are kept for the next block and go back
// to the system once unused for a while, where malloc would keep them in
// its heap once it has raised its mapping threshold (any large free in the
// process raises it), and a host that uses and finalises the library
// again and again would pay for them; smaller blocks come from malloc.
// Under AddressSanitizer every block comes from malloc, of exactly the
// bytes asked for (never rounded up to whole pages, which would leave room
// past the end that its checks cannot see), and goes back with free, so
// that its checks see an access past a block's end or after its release.
constexpr size_t kOwnPagesFrom = size_t(128) << 10;

#if defined(__SANITIZE_ADDRESS__)
#define PAGE_MEMORY_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PAGE_MEMORY_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef PAGE_MEMORY_ADDRESS_SANITIZER
#define PAGE_MEMORY_ADDRESS_SANITIZER 0
#endif
constexpr bool kMallocOnly = PAGE_MEMORY_ADDRESS_SANITIZER;

// Whether allocate(bytes) gives pages of the library's own.
bool own_pages(size_t bytes);

constexpr size_t kBlockAlignment = 64;

// Room for `bytes` (at least one byte), contents undefined: from
// kOwnPagesFrom on aligned to kBlockAlignment at least, and from kHugePage
// on (but under AddressSanitizer) to a huge page, advised as such. Throws std::bad_alloc. `fresh` tells
// whether the block's pages are new ones (zero, not yet present), as
// against pages of a block freed lately (or from malloc).
void* allocate(size_t bytes);
void* allocate(size_t bytes, bool& fresh);
// Gives back a block of allocate(bytes); null is accepted.
void release(void* p, size_t bytes) noexcept;

// As allocate(bytes), its pages present. Give it back with release().
void* allocate_present(size_t bytes);

// Room for `bytes` in whole huge pages (aligned to one, advised as such),
// its pages present; under AddressSanitizer exactly `bytes`, aligned to
// kBlockAlignment. Give it back with release_huge(p, bytes).
void* allocate_huge_present(size_t bytes);
void release_huge(void* p, size_t bytes) noexcept;

// std::allocator's behaviour on allocate() and release(): for the
// library's vectors that may grow large and live long (models, caches,
// per-thread scratch).
template <class T>
struct Allocator {
    using value_type = T;
    static_assert(alignof(T) <= 16, "malloc's alignment");

    Allocator() = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(page_memory::allocate(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { page_memory::release(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const Allocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const Allocator<U>&) const noexcept {
        return false;
    }
};

template <class T>
using Vector = std::vector<T, Allocator<T>>;

}  // namespace page_memory
