// Storage of network tensors. Three differences from std::allocator:
//  - elements are default-initialised: a vector grown with resize() is not
//    zero-filled (every kernel writes its output; zeros are asked for
//    explicitly), which saves a pass over megabytes of fresh memory;
//  - fresh blocks of 64 KiB and more have their pages made present in one
//    system call instead of one page fault at a time;
//  - blocks of 1 MiB and more are aligned to 2 MiB and offered to the
//    kernel as transparent huge pages, so that fresh storage costs one page
//    fault per 2 MiB instead of one per 4 KiB: the first detection pass of
//    a process otherwise spends most of its time in page faults. Freed
//    large blocks are kept (up to 48 MiB) for the next pass, and go back
//    with the page store's kept pages once unused for as long
//    (page_store::kIdleRelease), or at release_kept().
// Blocks come from page_memory::allocate: from 128 KiB on they are the
// library's own pages, which the page store keeps for any later block once
// freed and gives back to the system when they stay unused.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace tensor_memory {

// Blocks from this size on are large: huge pages, kept for reuse, made
// ready by prepare().
constexpr size_t kLargeBlockBytes = size_t(1) << 20;

void* allocate(size_t bytes);
// bytes: as asked of allocate().
void release(void* p, size_t bytes) noexcept;
// Frees the large blocks kept for reuse.
void release_kept() noexcept;
// Bytes held in large blocks kept for reuse.
size_t kept_bytes() noexcept;
// A stretch of fresh memory whose pages are still to be made present.
struct PageRange {
    void* p;
    size_t bytes;
};
// Adds blocks for the given byte counts to the kept ones, unless such
// blocks are kept already, and returns their memory in 2 MiB slices whose
// pages the caller makes present (page_memory::make_present), on any
// threads, before the pass that takes them; pages not made present only
// cost page faults later. Counts below the size of a large block are left
// out. The slices stay valid until the blocks are released
// (release_kept()): make them present before that.
std::vector<PageRange> keep_fresh_blocks(const size_t* bytes, size_t count);
// The same, with the pages made present together, a slice each on the
// pool's threads, so that the kernel clears them side by side instead of
// one block after another on the thread that asks for them. Runs a pool
// loop.
void prepare(const size_t* bytes, size_t count);
// Blocks of 64 KiB and more handed out since the process started that were
// not kept ones: each cost fresh pages. Tells whether storage made ready
// ahead of a pass covered it.
size_t fresh_blocks() noexcept;

}  // namespace tensor_memory

template <class T>
struct TensorAllocator {
    using value_type = T;

    TensorAllocator() = default;
    template <class U>
    TensorAllocator(const TensorAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(tensor_memory::allocate(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { tensor_memory::release(p, n * sizeof(T)); }

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;  // default-initialised: no zeroing
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const TensorAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const TensorAllocator<U>&) const noexcept {
        return false;
    }
};
