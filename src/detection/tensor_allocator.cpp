#include "detection/tensor_allocator.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "pool/page_memory.h"
#include "pool/parallel_for.h"

namespace tensor_memory {
namespace {

std::atomic<size_t> g_freshBlocks{0};
std::atomic<int> g_nanFilled{0};  // NanFilledBlocks alive

// What a block of `bytes` takes: whole huge pages for a large one (so that
// its last page can be a huge one too), but under AddressSanitizer.
size_t block_bytes(size_t bytes) {
    return bytes >= kLargeBlockBytes && !page_memory::kMallocOnly ? page_memory::huge_rounded(bytes) : bytes;
}

// A block and whether its pages are fresh ones (of the page store's only:
// malloc reuses its own).
void* take(size_t bytes, bool& fresh) {
    const size_t size = block_bytes(bytes);
    void* p = page_memory::allocate(size, fresh);
    fresh = fresh && page_memory::own_pages(size);
    return p;
}

}  // namespace

void* allocate(size_t bytes) {
    bool fresh = false;
    void* p = take(bytes, fresh);
    if (fresh) {
        page_memory::make_present(p, bytes);
        g_freshBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    if (g_nanFilled.load(std::memory_order_relaxed) != 0) std::memset(p, 0xFF, bytes);  // all ones: a NaN
    return p;
}

NanFilledBlocks::NanFilledBlocks() noexcept { g_nanFilled.fetch_add(1, std::memory_order_relaxed); }
NanFilledBlocks::~NanFilledBlocks() { g_nanFilled.fetch_sub(1, std::memory_order_relaxed); }

void release(void* p, size_t bytes) noexcept { page_memory::release(p, block_bytes(bytes)); }

size_t store_bytes(const size_t* bytes, size_t count) noexcept {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i)
        if (page_memory::own_pages(block_bytes(bytes[i]))) total += page_memory::page_rounded(block_bytes(bytes[i]));
    return total;
}

size_t fresh_blocks() noexcept { return g_freshBlocks.load(std::memory_order_relaxed); }

struct PassStorage::Taken {
    void* p = nullptr;
    size_t bytes = 0;
    std::atomic<size_t> slicesLeft{0};
};

PassStorage::PassStorage(const size_t* bytes, size_t count) : blocks_(new Taken[count]) {
    size_t slices = 0;  // at most
    for (size_t i = 0; i < count; ++i) slices += page_memory::huge_rounded(bytes[i]) / page_memory::kHugePage;
    slices_.reserve(slices);  // no allocation once blocks are taken
    // All taken before any goes back, so that each size has a block of its own.
    for (size_t i = 0; i < count; ++i) {
        if (!page_memory::own_pages(block_bytes(bytes[i]))) continue;
        Taken& b = blocks_[count_];
        bool fresh = false;
        try {
            b.p = take(bytes[i], fresh);
        } catch (const std::bad_alloc&) {
            break;  // the pass takes what it needs itself
        }
        b.bytes = bytes[i];
        ++count_;
        if (!fresh) continue;
        for (size_t at = 0; at < b.bytes; at += page_memory::kHugePage)
            slices_.push_back({&b, at, std::min(page_memory::kHugePage, b.bytes - at)});
        b.slicesLeft.store(page_memory::huge_rounded(b.bytes) / page_memory::kHugePage, std::memory_order_relaxed);
    }
    // Kept ones have their pages in place already.
    for (size_t i = 0; i < count_; ++i)
        if (blocks_[i].slicesLeft.load(std::memory_order_relaxed) == 0) {
            release(blocks_[i].p, blocks_[i].bytes);
            blocks_[i].p = nullptr;
        }
}

void PassStorage::make_present(size_t i) noexcept {
    const Slice& s = slices_[i];
    page_memory::make_present(static_cast<char*>(s.block->p) + s.at, s.bytes);
    if (s.block->slicesLeft.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        release(s.block->p, s.block->bytes);
        s.block->p = nullptr;
    }
}

PassStorage::~PassStorage() {
    for (size_t i = 0; i < count_; ++i)
        if (blocks_[i].p) release(blocks_[i].p, blocks_[i].bytes);
}

namespace {

struct MakeSlicesPresent : mt_Task {
    PassStorage& storage;
    explicit MakeSlicesPresent(PassStorage& s) : storage(s) {}
    void run(int i) override { storage.make_present(size_t(i)); }
};

}  // namespace

void prepare(const size_t* bytes, size_t count) {
    PassStorage storage(bytes, count);
    MakeSlicesPresent task(storage);
    if (storage.slices() != 0) task.execute(0, int(storage.slices()));
}

}  // namespace tensor_memory
