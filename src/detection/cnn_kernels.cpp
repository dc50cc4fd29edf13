/*
 * Chooses the kernel set at run time: a set stored by force_ops wins, else AVX-512, else AVX2/FMA,
 * else the portable one, with the processor checked on each call.
 */
#include "detection/cnn_kernels.h"

#include <atomic>

#include "imaging/cpu_features.h"

namespace cnn_kernels {

const Ops& avx2_ops_unchecked();
const Ops& avx512_ops_unchecked();

namespace {
std::atomic<const Ops*> forced{nullptr};

bool cpu_has_avx2_fma() { return cpu::has(cpu::kAVX2 | cpu::kFMA); }
// AVX-512 also needs AVX2 and FMA, since that set reuses the AVX2 forms.
bool cpu_has_avx512() { return cpu::has(cpu::kAVX2 | cpu::kFMA | cpu::kAVX512F); }
}  // namespace

const Ops* avx2_ops() {
    return cpu_has_avx2_fma() ? &avx2_ops_unchecked() : nullptr;
}

const Ops* avx512_ops() {
    return cpu_has_avx512() ? &avx512_ops_unchecked() : nullptr;
}

const Ops& ops() {
    if (const Ops* f = forced.load(std::memory_order_relaxed)) return *f;
    if (const Ops* widest = avx512_ops()) return *widest;
    const Ops* wide = avx2_ops();
    return wide ? *wide : portable_ops();
}

void force_ops(const Ops* choice) { forced.store(choice, std::memory_order_relaxed); }

}  // namespace cnn_kernels
