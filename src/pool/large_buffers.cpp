#include "pool/large_buffers.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pool/page_memory.h"
#include "pool/page_store.h"

#if PAGE_MEMORY_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace large_buffers {
namespace {

static_assert(kLargeBuffer == page_memory::kHugePage, "large buffers are whole huge pages");
// So the large ones are among the buffers page_memory gives pages of their
// own (all of them, but none under AddressSanitizer).
static_assert(kLargeBuffer >= page_memory::kOwnPagesFrom, "large buffers have pages of their own");

// A block of the store's, fresh pages made present in one call instead of
// a fault per page where huge pages are not offered.
page_store::Block take(size_t bytes) {
    const page_store::Block b = page_store::take(bytes);
    if (b.p && b.fresh) page_memory::make_present(b.p, page_memory::page_rounded(bytes));
    return b;
}

}  // namespace

bool mapped(size_t bytes) { return page_memory::own_pages(bytes); }

void* allocate(size_t bytes) {
    if (!mapped(bytes)) return std::malloc(bytes ? bytes : 1);
    return take(bytes).p;
}

void* allocate_zeroed(size_t bytes) {
    if (!mapped(bytes)) return std::calloc(bytes ? bytes : 1, 1);
    const page_store::Block b = take(bytes);
    if (b.p && !b.fresh) std::memset(b.p, 0, bytes);
    return b.p;
}

void release(void* p) {
    if (page_memory::kMallocOnly) {  // every buffer is malloc's
        std::free(p);
        return;
    }
    // Every block of the store starts on a page boundary; what malloc hands
    // out seldom does, so most pointers skip the store's lock.
    if (reinterpret_cast<uintptr_t>(p) % page_memory::kPage != 0) {
        std::free(p);
        return;
    }
    if (p && !page_store::give(p)) std::free(p);
}

void shrink(void* p, size_t bytes, size_t used) noexcept {
#if PAGE_MEMORY_ADDRESS_SANITIZER
    if (p && used < bytes) ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + used, bytes - used);
#else
    (void)p;
    (void)bytes;
    (void)used;
#endif
}

}  // namespace large_buffers
