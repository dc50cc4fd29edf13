#include "imaging/cpu_features.h"

#include <atomic>

namespace cpu {
namespace {

unsigned read_processor() {
    unsigned found = 0;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();  // static initialisers may run before the runtime fills it in
    if (__builtin_cpu_supports("ssse3")) found |= kSSSE3;
    if (__builtin_cpu_supports("avx")) found |= kAVX;
    if (__builtin_cpu_supports("avx2")) found |= kAVX2;
    if (__builtin_cpu_supports("fma")) found |= kFMA;
    // The compiler's check includes the system's saving of the wide registers.
    if (__builtin_cpu_supports("avx512f")) found |= kAVX512F;
    if (__builtin_cpu_supports("avx512dq")) found |= kAVX512DQ;
#endif
    return found;
}

unsigned processor() {
    static const unsigned found = read_processor();
    return found;
}

std::atomic<unsigned> limit{~0u};

}  // namespace

bool has(unsigned features) {
    const unsigned available = processor() & limit.load(std::memory_order_relaxed);
    return (available & features) == features;
}

unsigned limit_features(unsigned allowed) { return limit.exchange(allowed, std::memory_order_relaxed); }

}  // namespace cpu
