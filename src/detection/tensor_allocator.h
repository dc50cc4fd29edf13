// Storage of network tensors. Two differences from std::allocator:
//  - elements are default-initialised: a vector grown with resize() is not
//    zero-filled (every kernel writes its output; zeros are asked for
//    explicitly), which saves a pass over megabytes of fresh memory;
//  - blocks come from page_memory: from page_memory::kOwnPagesFrom on they
//    are blocks of the library's page store (pool/page_store.h), which
//    keeps a freed one, its pages present, for the next block of any size
//    it holds (the next layer's map, the next pass, a picture) and gives
//    back to the system what stays unused. A fresh one has its pages made
//    present in one system call instead of one page fault at a time, and
//    from kLargeBlockBytes on it is whole huge pages, so that fresh
//    storage costs one page fault per 2 MiB instead of one per 4 KiB: the
//    first detection pass of a process otherwise spends most of its time
//    in page faults.
// Under AddressSanitizer every block is malloc's, of exactly the bytes
// asked for (page_memory::kMallocOnly).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tensor_memory {

// Blocks from this size on are whole huge pages.
constexpr size_t kLargeBlockBytes = size_t(1) << 20;

void* allocate(size_t bytes);
// bytes: as asked of allocate().
void release(void* p, size_t bytes) noexcept;

// Blocks of the page store that allocate() handed out fresh since the
// process started: each cost fresh pages in the middle of a pass (storage
// made ready ahead of a pass, by PassStorage, is not counted).
size_t fresh_blocks() noexcept;

// While one lives, every block allocate() hands out is filled with NaN
// first, whatever storage it came from (for tests: a kernel that leaves a
// value of its output unwritten shows it).
class NanFilledBlocks {
public:
    NanFilledBlocks() noexcept;
    ~NanFilledBlocks();
    NanFilledBlocks(const NanFilledBlocks&) = delete;
    NanFilledBlocks& operator=(const NanFilledBlocks&) = delete;
};

// What blocks of the given byte counts take in the page store (those below
// page_memory::kOwnPagesFrom are malloc's).
size_t store_bytes(const size_t* bytes, size_t count) noexcept;

// Storage for a pass made ready in the page store: blocks of the given byte
// counts (those below page_memory::kOwnPagesFrom left out) are taken, the
// fresh ones' pages made present slice by slice (2 MiB at most), on any
// threads, and each block goes back to the store, its pages in place, once
// its slices are done, so that a pass that takes blocks of those sizes
// finds them without page faults. Blocks not done when this object goes
// go back then, as they are.
class PassStorage {
public:
    PassStorage(const size_t* bytes, size_t count);
    ~PassStorage();
    PassStorage(const PassStorage&) = delete;
    PassStorage& operator=(const PassStorage&) = delete;

    size_t slices() const noexcept { return slices_.size(); }
    // Makes slice i present; once per slice, any thread.
    void make_present(size_t i) noexcept;

private:
    struct Taken;
    struct Slice {
        Taken* block;
        size_t at, bytes;
    };
    std::unique_ptr<Taken[]> blocks_;
    size_t count_ = 0;
    std::vector<Slice> slices_;
};

// The same, with the slices made present together on the pool's threads,
// so that the kernel clears them side by side instead of one block after
// another on the thread that asks for them. Runs a pool loop.
void prepare(const size_t* bytes, size_t count);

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
