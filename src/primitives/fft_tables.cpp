#include "primitives/fft_tables.h"

#include <cmath>
#include <memory>
#include <mutex>

#include "frame/unit_hooks.h"
#include "pool/never_destroyed.h"
#include "pool/resettable_once.h"

namespace fft2d {
namespace detail {
namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr int kMaxLog = 30;  // every power of two an int holds

// cos and sin of 2 pi k / n.
void root(int64_t k, int64_t n, double& c, double& s) {
    c = std::cos(kTwoPi * double(k) / double(n));
    s = std::sin(kTwoPi * double(k) / double(n));
}

std::unique_ptr<Tables> build(int log2M) {
    auto t = std::make_unique<Tables>();
    const int M = 1 << log2M;
    t->M = M;
    t->oddStages = log2M % 2 == 1;
    t->rev.resize(size_t(M));
    for (int i = 0; i < M; ++i) {
        uint32_t r = 0;
        for (int b = 0; b < log2M; ++b) r |= uint32_t((i >> b) & 1) << (log2M - 1 - b);
        t->rev[size_t(i)] = r;
    }
    for (int m = t->oddStages ? 2 : 4; m < M; m *= 4)
        for (int j = 0; j < m; ++j) {
            double c1, s1, c2, s2;
            root(j, 2 * m, c1, s1);
            root(j, 4 * m, c2, s2);
            t->radix4.insert(t->radix4.end(), {c1, s1, c2, s2});
        }
    t->real.resize(size_t(2 * (M / 2 + 1)));
    for (int k = 0; k <= M / 2; ++k) root(k, 2 * int64_t(M), t->real[size_t(2 * k)], t->real[size_t(2 * k + 1)]);
    return t;
}

// One table per power of two, built at its first use and given back at
// shutdown.
struct Slots {
    zeva::ResettableOnce once[kMaxLog + 1];
    std::unique_ptr<Tables> table[kMaxLog + 1];
};

Slots& slots() {
    static zeva::NeverDestroyed<Slots> s;  // a transform may run during exit
    return s.value;
}

}  // namespace

const Tables& tables(int M) {
    Slots& s = slots();
    int log2M = 0;
    while ((1 << log2M) < M) ++log2M;
    s.once[log2M].call([&] { s.table[log2M] = build(log2M); });
    return *s.table[log2M];
}

}  // namespace detail
}  // namespace fft2d

void ReleasePrimitiveTables() {
    fft2d::detail::Slots& s = fft2d::detail::slots();
    for (int i = 0; i <= fft2d::detail::kMaxLog; ++i) {
        s.once[i].reset();
        s.table[i].reset();
    }
}
