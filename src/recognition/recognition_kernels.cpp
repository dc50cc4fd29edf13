// Single-plane convolution kernels of the recognition network. Every kernel
// adds, per output position, the input channels in increasing order; within
// a channel the kernel rows from the top; within a row the K products from
// the left are summed first and the row sum is then added.
#include "recognition/recognition_kernels.h"

#include <atomic>
#include <cstring>

#include "detection/cnn_types.h"
#include "imaging/cpu_features.h"

namespace recognition_kernels {

const Ops& avx2_ops_unchecked();
const Ops& avx512_ops_unchecked();

namespace {

std::atomic<const Ops*> forced{nullptr};

bool cpu_has_avx2_fma() { return cpu::has(cpu::kAVX2 | cpu::kFMA); }

bool cpu_has_avx512() { return cpu::has(cpu::kAVX2 | cpu::kFMA | cpu::kAVX512F | cpu::kAVX512DQ); }

// Room of the small-map path's buffer: a 34 x 34 padded map.
constexpr int kSmallMapFloats = 1156;

}  // namespace

const Ops* avx2_ops() {
    static const bool has = cpu_has_avx2_fma();
    return has ? &avx2_ops_unchecked() : nullptr;
}

const Ops* avx512_ops() {
    static const bool has = cpu_has_avx512();
    return has ? &avx512_ops_unchecked() : nullptr;
}

// The choice is made once per process, so data laid out for one engine
// is never read by another (tests force an engine through force_ops).
const Ops& ops() {
    if (const Ops* f = forced.load(std::memory_order_acquire)) return *f;
    static const Ops& chosen = avx512_ops() ? *avx512_ops() : avx2_ops() ? *avx2_ops() : portable_ops();
    return chosen;
}

void force_ops(const Ops* choice) { forced.store(choice, std::memory_order_release); }

void pack_block_weights(const float* weights, const float* bias, int count_out, int depth_in, int taps, int ways,
                        float* out, float* bias8) {
    const int perGroup = 8 / ways, mapped = count_out / ways, rowLength = depth_in * taps;
    for (int g = 0; g < count_out / 8; ++g) {
        float* dst = out + size_t(g) * 8 * rowLength;
        for (int j = 0; j < 8; ++j) {
            const int source = g * perGroup + j / ways + (j % ways) * mapped;
            const float* row = weights + size_t(source) * rowLength;
            for (int k = 0; k < rowLength; ++k) dst[k * 8 + j] = row[k];
            if (bias8) bias8[g * 8 + j] = bias ? bias[source] : 0.f;
        }
    }
}

bool uses_small_map_path(int Wp, int Hp) { return Wp * Hp <= kSmallMapFloats && (Hp - 2) % 4 == 0; }

void conv3x3_small_map(const float* in, int Wp, int Hp, int depth, const float* w, float* out) {
    // The whole map as one run of positions i = y * Wp + x: the two
    // positions at the end of each padded row mix two rows and are dropped
    // when the rows are copied out. The run stops where the last output's
    // taps end, so nothing beyond the plane is read.
    float buf[kSmallMapFloats];
    const int n = (Hp - 2) * Wp - 2;
    std::memset(buf, 0, sizeof(float) * size_t(Wp) * Hp);
    ops().rows3(in, ptrdiff_t(Wp) * Hp, Wp, depth, w, buf, n);
    if (Hp < 6) return;
    const int Wo = Wp - 2;
    for (int y = 0; y < Hp - 2; ++y) std::memcpy(out + size_t(y) * Wo, buf + size_t(y) * Wp, sizeof(float) * Wo);
}

void conv3x3_general(const float* in, int Wp, int Hp, int depth, const float* w, float* out) {
    if (depth <= 0 || Wp < 3 || Hp < 3) return;
    const int Wo = Wp - 2;
    const Ops& o = ops();
    for (int y = 0; y < Hp - 2; ++y) o.rows3(in + size_t(y) * Wp, ptrdiff_t(Wp) * Hp, Wp, depth, w, out + size_t(y) * Wo, Wo);
}

}  // namespace recognition_kernels

using namespace recognition_kernels;

void Tensor3::convolve(const CNN_Weights& w, int stride, float* out) const {
    if (depth != w.depth_in) network_failure("different depths in convolution convolve");
    if (w.kw != w.kh) network_failure("different widths of convolutions not implemented");
    if (w.kw % 2 == 0) network_failure("conv size should be odd");
    switch (stride) {
        case 1:
            if (w.kw == 1) return convolve1x1_s1(w, out);
            if (w.kw == 3) return convolve3x3_s1(w, out);
            if (w.kw == 5) return convolve5x5_s1(w, out);
            network_failure("conv size for stride 1 is not implemented");
        case 2:
            if (w.kw == 3) return convolve3x3_s2(w, out);
            if (w.kw == 5) return convolveCxC_S<5, 2>(w, out);
            network_failure("conv size for stride 2 is not implemented");
        case 4:
            if (w.kw == 7) return convolveCxC_S<7, 4>(w, out);
            network_failure("conv size for stride 4 is not implemented");
        default:
            network_failure("conv stride is not implemented");
    }
}

void Tensor3::convolve1x1_s1(const CNN_Weights& w, float* out) const {
    if (depth != w.depth_in) network_failure("different depths in convolution  convolve1x1_s1");
    if (w.kw != w.kh) network_failure("different widths of convolutions not implemented");
    if (w.kw != 1) network_failure("conv size should be 1");
    const ptrdiff_t plane = ptrdiff_t(width) * height;
    ops().pointwise(data.data(), plane, depth, w.weights, out, int(plane));
}

void Tensor3::convolve3x3_s1(const CNN_Weights& w, float* out) const {
    if (depth != w.depth_in) network_failure("different depths in convolution convolve3x3_s1");
    if (w.kw != w.kh) network_failure("different widths of convolutions not implemented");
    if (w.kw != 3) network_failure("conv size should be 3");
    if (depth <= 0 || width < 3 || height < 3) return;
    if (uses_small_map_path(width, height))
        conv3x3_small_map(data.data(), width, height, depth, w.weights, out);
    else
        conv3x3_general(data.data(), width, height, depth, w.weights, out);
}

namespace {

// Output row r of a K x K kernel with stride S: for each input channel and
// kernel row in order, every position x gets the row sum of K products
// over input columns S x .. S x + K - 1, started from zero.
template <int K, int S>
void strided_rows(const float* in, int Wp, int Hp, int depth, const float* w, float* out, int Wo, int Ho) {
    const size_t plane = size_t(Wp) * Hp;
    for (int c = 0; c < depth; ++c) {
        float wc[K * K];
        std::memcpy(wc, w + size_t(c) * K * K, sizeof wc);
        const float* pc = in + c * plane;
        for (int y = 0; y < Ho; ++y) {
            float* o = out + size_t(y) * Wo;
            for (int ky = 0; ky < K; ++ky) {
                const float* row = pc + size_t(S * y + ky) * Wp;
                const float* wr = wc + ky * K;
                for (int x = 0; x < Wo; ++x) {
                    const float* a = row + S * x;
                    float s = 0;
                    for (int kx = 0; kx < K; ++kx) s += wr[kx] * a[kx];
                    o[x] += s;
                }
            }
        }
    }
}

}  // namespace

void Tensor3::convolve5x5_s1(const CNN_Weights& w, float* out) const {
    if (width < 5 || height < 5) return;
    // The row sum starts with the first product; adding it to zero first
    // gives the same value.
    strided_rows<5, 1>(data.data(), width, height, depth, w.weights, out, width - 4, height - 4);
}

void Tensor3::convolve3x3_s2(const CNN_Weights& w, float* out) const {
    if (width < 3 || height < 3) return;
    // Odd maps: the plane holds (Wp - 2) / 2 columns and rows; positions
    // beyond it are not computed.
    strided_rows<3, 2>(data.data(), width, height, depth, w.weights, out, (width - 2) / 2, (height - 2) / 2);
}

template <int K, int S>
void Tensor3::convolveCxC_S(const CNN_Weights& w, float* out) const {
    const int need = K == 7 ? 10 : K + 1;
    if (width < need || height < need) return;
    strided_rows<K, S>(data.data(), width, height, depth, w.weights, out, (width - (K - 1)) / S,
                       (height - (K - 1)) / S);
}

template void Tensor3::convolveCxC_S<5, 2>(const CNN_Weights&, float*) const;
template void Tensor3::convolveCxC_S<7, 4>(const CNN_Weights&, float*) const;
