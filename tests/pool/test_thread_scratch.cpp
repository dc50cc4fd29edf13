// Per-thread scratch: zero where never written, kept between calls, one
// buffer per thread, grown on demand.
#include <gtest/gtest.h>

#include <thread>

#include "pool/thread_scratch.h"

namespace {

// On a new thread, whose scratch nothing has used yet.
TEST(ThreadScratch, KeptPerThreadZeroWhenNewAndGrown) {
    std::thread([] {
        float* a = thread_scratch_floats(1000);
        ASSERT_NE(a, nullptr);
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(a[i], 0.f) << i;
        a[7] = 3.f;
        EXPECT_EQ(thread_scratch_floats(500), a);  // smaller: the same buffer, contents kept
        EXPECT_EQ(a[7], 3.f);

        float* other = nullptr;
        std::thread([&] {
            other = thread_scratch_floats(1000);
            EXPECT_EQ(other[7], 0.f);  // not this thread's values
        }).join();
        EXPECT_NE(other, a);

        prepare_thread_scratch();
        const size_t big = size_t(1) << 20;
        float* grown = thread_scratch_floats(big);
        EXPECT_EQ(grown[7], 3.f);  // growing keeps what was written
        EXPECT_EQ(grown[big - 1], 0.f);
    }).join();
}

}  // namespace
