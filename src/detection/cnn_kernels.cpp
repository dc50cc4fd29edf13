#include "detection/cnn_kernels.h"

#include <atomic>

namespace cnn_kernels {

const Ops& avx2_ops_unchecked();

namespace {
std::atomic<const Ops*> forced{nullptr};

bool cpu_has_avx2_fma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
}  // namespace

const Ops* avx2_ops() {
    static const bool has = cpu_has_avx2_fma();
    return has ? &avx2_ops_unchecked() : nullptr;
}

const Ops& ops() {
    if (const Ops* f = forced.load(std::memory_order_relaxed)) return *f;
    static const Ops& chosen = avx2_ops() ? *avx2_ops() : portable_ops();
    return chosen;
}

void force_ops(const Ops* choice) { forced.store(choice, std::memory_order_relaxed); }

}  // namespace cnn_kernels
