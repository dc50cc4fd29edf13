/*
 * Holds one process-wide byte limit for decoded pixel buffers and checks a padded picture size
 * against it, the limit being split by a per-thread copy count that ScopedDecodeCopies raises for
 * its lifetime and restores on destruction.
 */
#include "image/decode_limits.h"

#include <atomic>

namespace zeva {
namespace {

constexpr int64_t kDefaultLimit = int64_t(1) << 31;
std::atomic<int64_t> g_limit{kDefaultLimit};
thread_local int t_copies = 1;

}  // namespace

int64_t decode_byte_limit() { return g_limit.load(std::memory_order_relaxed); }

void set_decode_byte_limit(int64_t bytes) {
    if (bytes < 1 || bytes > kDefaultLimit) bytes = kDefaultLimit;
    g_limit.store(bytes, std::memory_order_relaxed);
}

bool decode_size_allowed(int64_t width, int64_t height, int64_t bytesPerPixel, int64_t rowPadPixels) {
    if (width < 1 || height < 1 || bytesPerPixel < 1) return false;
    if (width > (int64_t(1) << 31) || height > (int64_t(1) << 31)) return false;
    // Both factors stay below 2^32, so the product cannot overflow 64 bits.
    const int64_t rowBytes = (width + rowPadPixels) * bytesPerPixel;
    // With the default 2^31 and three copies, each buffer must stay below 715827882 bytes, the
    // division rounding down.
    const int64_t limit = decode_byte_limit() / t_copies;
    if (rowBytes >= limit) return false;
    return rowBytes * height < limit;
}

ScopedDecodeCopies::ScopedDecodeCopies(int copies) : previous_(t_copies) { t_copies = copies < 1 ? 1 : copies; }
ScopedDecodeCopies::~ScopedDecodeCopies() { t_copies = previous_; }

}  // namespace zeva
