#include "detection/tensor_allocator.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "pool/never_destroyed.h"
#include "pool/page_memory.h"
#include "pool/page_store.h"
#include "pool/parallel_for.h"

namespace tensor_memory {
namespace {

using page_memory::kHugePage;
constexpr size_t kHugeFrom = kLargeBlockBytes;
constexpr size_t kMaxKeptBytes = size_t(48) << 20;

// Blocks kept for reuse when freed: the large ones, and those with pages of
// their own (a fresh mapping would cost its page faults again every pass;
// malloc'ed ones are reused by malloc). Sizes are rounded to whole huge
// pages (large) or whole pages.
bool keepable(size_t bytes) { return bytes >= kHugeFrom || page_memory::own_pages(bytes); }
size_t rounded(size_t bytes) {
    return bytes >= kHugeFrom ? page_memory::huge_rounded(bytes) : page_memory::page_rounded(bytes);
}

// Blocks from this size on have their pages made present in one call when
// they are handed out: a page fault per page costs far more (above all in
// a virtual machine), and the first pass of a process touches every page
// of its storage anyway.
constexpr size_t kPopulateFrom = size_t(64) << 10;

std::atomic<size_t> g_freshBlocks{0};

using Clock = page_store::Clock;

// Large blocks freed lately, kept for the next pass: a block handed back
// to the system costs its page faults (and the kernel's zeroing) again.
// One unused for page_store::kIdleRelease goes back with the library's
// other kept pages (this list is a keeper of the page store's).
struct Kept {
    void* p;
    size_t bytes;
    Clock::time_point given;
};
struct KeptBlocks {
    std::mutex mutex;
    std::vector<Kept> blocks;  // guarded by mutex
    size_t bytes = 0;
};
std::atomic<int64_t> g_due{0};  // when the longest unused kept block is due to go; 0: none kept
// Never destroyed (as no static object of the library is): a pass on
// another thread may free its tensors through it while the process exits.
KeptBlocks& kept() {
    static zeva::NeverDestroyed<KeptBlocks> k;
    return k.value;
}

// A block joins the kept ones (mutex held); false when the budget or
// memory is short.
bool keep(KeptBlocks& k, void* p, size_t size) {
    if (k.bytes + size > kMaxKeptBytes) return false;
    const Clock::time_point now = Clock::now();
    try {
        k.blocks.push_back({p, size, now});
    } catch (...) {
        return false;
    }
    k.bytes += size;
    page_store::note_kept(g_due, now);
    return true;
}

// Gives back the blocks kept since `unusedSince` or before.
void release_unused(Clock::time_point unusedSince) {
    std::vector<Kept> drop;
    KeptBlocks& k = kept();
    try {
        std::lock_guard<std::mutex> lock(k.mutex);
        page_store::move_unused(k.blocks, unusedSince, g_due, drop);
        for (const Kept& b : drop) k.bytes -= b.bytes;
    } catch (const std::bad_alloc&) {
        return;  // kept for the next try
    }
    page_store::GivingUnused unused;  // their pages go back at once
    for (const Kept& b : drop) page_memory::release(b.p, b.bytes);
}

__attribute__((constructor)) void keep_for_the_page_store() { page_store::add_keeper({&g_due, release_unused}); }

void* take_kept(size_t bytes) {
    KeptBlocks& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    for (size_t i = 0; i < k.blocks.size(); ++i)
        if (k.blocks[i].bytes == bytes) {
            void* p = k.blocks[i].p;
            k.bytes -= bytes;
            k.blocks[i] = k.blocks.back();
            k.blocks.pop_back();
            return p;
        }
    return nullptr;
}

// A block from page_memory, its fresh pages made present from
// kPopulateFrom on (counted as fresh).
void* fresh_or_reused(size_t bytes, size_t populate) {
    bool fresh = false;
    void* p = page_memory::allocate(bytes, fresh);
#ifdef MADV_HUGEPAGE
    // Own pages of that size are advised already; advice only: without it
    // the block still works.
    if (bytes >= kHugeFrom && !page_memory::own_pages(bytes)) madvise(p, bytes, MADV_HUGEPAGE);
#endif
    if (populate >= kPopulateFrom && (fresh || !page_memory::own_pages(bytes))) {
        page_memory::make_present(p, populate);
        g_freshBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    return p;
}

}  // namespace

void* allocate(size_t bytes) {
    if (!keepable(bytes)) return fresh_or_reused(bytes, bytes);
    // Whole huge pages, so that the block's last page can be a huge one too.
    const size_t size = rounded(bytes);
    if (void* p = take_kept(size)) return p;
    return fresh_or_reused(size, bytes);
}

void release(void* p, size_t bytes) noexcept {
    // (a keeper's blocks given back as unused go straight to the store)
    if (p && keepable(bytes) && !page_store::GivingUnused::active()) {
        const size_t size = rounded(bytes);
        KeptBlocks& k = kept();
        std::lock_guard<std::mutex> lock(k.mutex);
        if (keep(k, p, size)) return;
        page_memory::release(p, size);
        return;
    }
    page_memory::release(p, bytes);
}

size_t fresh_blocks() noexcept { return g_freshBlocks.load(std::memory_order_relaxed); }

size_t kept_bytes() noexcept {
    KeptBlocks& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    return k.bytes;
}

std::vector<PageRange> keep_fresh_blocks(const size_t* bytes, size_t count) {
    // The sizes no kept block serves yet.
    std::vector<size_t> missing;
    {
        KeptBlocks& k = kept();
        std::lock_guard<std::mutex> lock(k.mutex);
        std::vector<bool> taken(k.blocks.size(), false);
        for (size_t i = 0; i < count; ++i) {
            if (bytes[i] < kHugeFrom) continue;
            const size_t size = rounded(bytes[i]);
            bool found = false;
            for (size_t b = 0; b < k.blocks.size() && !found; ++b)
                if (!taken[b] && k.blocks[b].bytes == size) taken[b] = found = true;
            if (!found) missing.push_back(size);
        }
    }
    std::vector<PageRange> slices;
    for (size_t size : missing) {
        void* p = nullptr;
        try {
            p = page_memory::allocate(size);
        } catch (const std::bad_alloc&) {
            break;  // the pass allocates for itself then
        }
#ifdef MADV_HUGEPAGE
        if (!page_memory::own_pages(size)) madvise(p, size, MADV_HUGEPAGE);
#endif
        {
            KeptBlocks& k = kept();
            std::lock_guard<std::mutex> lock(k.mutex);
            if (!keep(k, p, size)) {
                page_memory::release(p, size);
                break;
            }
        }
        for (size_t at = 0; at < size; at += kHugePage) slices.push_back({static_cast<char*>(p) + at, kHugePage});
    }
    return slices;
}

namespace {

struct PopulateSlices : mt_Task {
    const std::vector<PageRange>& slices;
    explicit PopulateSlices(const std::vector<PageRange>& s) : slices(s) {}
    void run(int i) override { page_memory::make_present(slices[size_t(i)].p, slices[size_t(i)].bytes); }
};

}  // namespace

void prepare(const size_t* bytes, size_t count) {
    const std::vector<PageRange> slices = keep_fresh_blocks(bytes, count);
    PopulateSlices task(slices);
    if (!slices.empty()) task.execute(0, int(slices.size()));
}

void release_kept() noexcept {
    std::vector<Kept> drop;
    {
        KeptBlocks& k = kept();
        std::lock_guard<std::mutex> lock(k.mutex);
        drop.swap(k.blocks);
        k.bytes = 0;
        g_due.store(0, std::memory_order_relaxed);
    }
    for (const Kept& k : drop) page_memory::release(k.p, k.bytes);
}

}  // namespace tensor_memory
