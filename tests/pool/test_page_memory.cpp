// Fresh memory under AddressSanitizer: every block is malloc's, of exactly
// the bytes asked for at every size, aligned to 64 bytes from
// kOwnPagesFrom on (alignment to huge pages means nothing there, and would
// hold 2 MiB of address space a block in the quarantine).
#include <gtest/gtest.h>

#include <cstdint>

#include "host/host_children.h"
#include "pool/page_memory.h"

// Built under AddressSanitizer only: other builds keep no such bounds.
#if HOST_CHILDREN_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>

// The byte past each block is out of bounds (no room rounded up to whole
// pages), the last one is not, and the whole block is once given back.
TEST(PageMemory, BlocksAreExactlyTheirBytesUnderAddressSanitizer) {
    using page_memory::kHugePage;
    using page_memory::kOwnPagesFrom;
    enum Kind { Plain, Present, HugePresent };
    const struct {
        Kind kind;
        size_t bytes, alignment;
    } cases[] = {
        {Plain, 100, 8},
        {Plain, kOwnPagesFrom + 12, 64},
        {Plain, kHugePage + 12345, 64},
        {Present, 3 * kHugePage + 1, 64},
        {HugePresent, 1000, 64},
        {HugePresent, 5 * kHugePage + 4, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", " << c.bytes << " bytes");
        auto* p = static_cast<unsigned char*>(c.kind == Plain     ? page_memory::allocate(c.bytes)
                                              : c.kind == Present ? page_memory::allocate_present(c.bytes)
                                                                  : page_memory::allocate_huge_present(c.bytes));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u);
        EXPECT_FALSE(__asan_address_is_poisoned(p + c.bytes - 1));
        EXPECT_TRUE(__asan_address_is_poisoned(p + c.bytes));
        if (c.kind == HugePresent)
            page_memory::release_huge(p, c.bytes);
        else
            page_memory::release(p, c.bytes);
        EXPECT_TRUE(__asan_address_is_poisoned(p));
    }
}

#endif
