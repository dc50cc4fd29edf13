// Separable resize of 8-bit and float images: Lanczos (3 lobes), area
// super-sampling and bilinear. Each axis gets a table of taps; rows go
// through a horizontal pass (vector kernel over the channels of a pixel)
// and a vertical pass (plain loops over whole rows). Downscaling rows
// combines source rows first; upscaling resamples each source row once
// into a small ring of rows.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "imaging/cpu_features.h"
#include "imaging/imaging.h"
#include "imaging/resize_kernels.h"
#include "pool/thread_store.h"

namespace imaging {
namespace detail {

bool resize_use_avx2() { return cpu::has(cpu::kAVX2); }

namespace {

constexpr double kPi = 3.14159265358979323846;
// Tables beyond this many weights are refused (no caller comes near it).
constexpr int64_t kMaxTableEntries = int64_t(1) << 22;

double lanczos3(double x) {
    x = std::fabs(x);
    if (x >= 3.0) return 0.0;
    const double nearest = std::round(x);
    if (std::fabs(x - nearest) < 1e-9) return nearest == 0.0 ? 1.0 : 0.0;
    const double px = kPi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

}  // namespace

bool build_axis_taps(int dstLength, int srcLength, double factor, Filter filter, AxisTaps& out) {
    out.taps = 0;
    out.start.assign(size_t(dstLength), 0);
    if (dstLength < 1 || srcLength < 1) return true;
    // Weights per destination position over source positions lo..hi,
    // clamped into the source; collected first to find the common count.
    std::vector<std::vector<double>> all(static_cast<size_t>(dstLength));
    const double inverse = 1.0 / factor;
    const double scale = filter == Filter::Lanczos3 ? std::min(factor, 1.0) : 1.0;  // widen when shrinking
    int64_t entries = 0;
    for (int d = 0; d < dstLength; ++d) {
        double lo = 0, hi = 0;
        const double centre = (d + 0.5) * inverse - 0.5;
        if (filter == Filter::Area) {
            lo = d * inverse;
            hi = (d + 1) * inverse;
        } else if (filter == Filter::Linear) {
            lo = centre - 1.0;
            hi = centre + 1.0;
        } else {
            lo = centre - 3.0 / scale;
            hi = centre + 3.0 / scale;
        }
        if (!(std::fabs(lo) < 1e15 && std::fabs(hi) < 1e15)) return false;  // absurd factor
        // Positions outside the source read its edge pixel: their weights
        // are added to the first or last tap.
        const int64_t u0 = int64_t(std::floor(lo)), u1 = int64_t(std::ceil(hi));
        entries += u1 - u0 + 1;
        if (entries > kMaxTableEntries) return false;
        const int i0 = int(std::clamp<int64_t>(u0, 0, srcLength - 1));
        const int i1 = int(std::clamp<int64_t>(u1, 0, srcLength - 1));
        std::vector<double>& w = all[size_t(d)];
        w.assign(size_t(i1 - i0 + 1), 0.0);
        for (int64_t i = u0; i <= u1; ++i) {
            double v;
            if (filter == Filter::Area)
                v = std::max(0.0, std::min(hi, double(i + 1)) - std::max(lo, double(i)));
            else if (filter == Filter::Linear)
                v = std::max(0.0, 1.0 - std::fabs(double(i) - centre));
            else
                v = lanczos3((double(i) - centre) * scale);
            w[size_t(std::clamp<int64_t>(i, i0, i1) - i0)] += v;
        }
        out.start[size_t(d)] = i0;
    }
    // Trim negligible weights at both ends, normalise, and pad to a common count.
    int taps = 1;
    for (int d = 0; d < dstLength; ++d) {
        std::vector<double>& w = all[size_t(d)];
        double total = 0;
        for (double v : w) total += v;
        const double eps = 1e-7 * std::fabs(total);
        size_t a = 0, b = w.size();
        while (b - a > 1 && std::fabs(w[a]) <= eps) ++a;
        while (b - a > 1 && std::fabs(w[b - 1]) <= eps) --b;
        w = std::vector<double>(w.begin() + long(a), w.begin() + long(b));
        out.start[size_t(d)] += int(a);
        taps = std::max(taps, int(w.size()));
    }
    if (int64_t(taps) * dstLength > kMaxTableEntries) return false;
    out.taps = taps;
    out.weight.assign(size_t(taps) * dstLength, 0.0f);
    for (int d = 0; d < dstLength; ++d) {
        const std::vector<double>& w = all[size_t(d)];
        double total = 0;
        for (double v : w) total += v;
        if (total == 0) total = 1;
        for (size_t k = 0; k < w.size(); ++k) out.weight[size_t(d) * taps + k] = float(w[k] / total);
    }
    return true;
}

void build_lane_plan(AxisTaps& taps, int channels) {
    taps.lanes = LanePlan();
    const int K = taps.taps, C = channels;
    if ((C != 1 && C != 3 && C != 4) || K < 1 || K > 16) return;
    LanePlan plan;
    plan.channels = C;
    plan.blocks = int(taps.start.size()) * C / 16;
    if (plan.blocks == 0) return;
    plan.base.resize(size_t(plan.blocks));
    plan.reach.resize(size_t(plan.blocks));
    plan.index.resize(size_t(plan.blocks) * 16);
    plan.weight.resize(size_t(plan.blocks) * K * 16);
    for (int b = 0; b < plan.blocks; ++b) {
        int first[16];
        int lo = 0, hi = 0;
        for (int j = 0; j < 16; ++j) {
            const int o = 16 * b + j;
            first[j] = taps.start[size_t(o / C)] * C + o % C;
            lo = j == 0 ? first[j] : std::min(lo, first[j]);
            hi = j == 0 ? first[j] : std::max(hi, first[j]);
        }
        if (hi - lo >= 32) return;  // wider than two vectors: the pixel-by-pixel form
        plan.base[size_t(b)] = lo;
        plan.reach[size_t(b)] = hi - lo == 31 ? ~0u : (2u << (hi - lo)) - 1;
        for (int j = 0; j < 16; ++j) {
            const int x = (16 * b + j) / C;
            plan.index[size_t(b) * 16 + j] = first[j] - lo;
            for (int k = 0; k < K; ++k)
                plan.weight[(size_t(b) * K + k) * 16 + j] = taps.weight[size_t(x) * K + k];
        }
    }
    taps.lanes = std::move(plan);
}

namespace {

// Pixels x0 .. x1 - 1 of resample_row_scalar.
void resample_pixels_scalar(const float* row, const AxisTaps& taps, int channels, float* out, int x0, int x1) {
    const int K = taps.taps;
    for (int x = x0; x < x1; ++x) {
        const float* p = row + int64_t(taps.start[size_t(x)]) * channels;
        const float* w = taps.weight.data() + size_t(x) * K;
        for (int c = 0; c < channels; ++c) {
            float s = 0;
            for (int k = 0; k < K; ++k) s += w[k] * p[k * channels + c];
            out[int64_t(x) * channels + c] = s;
        }
    }
}

}  // namespace

void resample_row_scalar(const float* row, const AxisTaps& taps, int channels, float* out, int dstWidth) {
    resample_pixels_scalar(row, taps, channels, out, 0, dstWidth);
}

#if defined(__SSE2__)
namespace {

// Pixels x0 .. x1 - 1 of the 3- and 4-channel horizontal pass, one vector a
// pixel (for 3 channels the fourth lane reads the next pixel's first
// channel and its sum lands on the next pixel's first float, which that
// pixel's own store overwrites: out has one float to spare at the end).
void resample_pixels_sse2(const float* row, const AxisTaps& taps, int channels, float* out, int x0, int x1) {
    const int K = taps.taps;
    for (int x = x0; x < x1; ++x) {
        const float* p = row + int64_t(taps.start[size_t(x)]) * channels;
        const float* w = taps.weight.data() + size_t(x) * K;
        __m128 s = _mm_setzero_ps();
        for (int k = 0; k < K; ++k) s = _mm_add_ps(s, _mm_mul_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(p + k * channels)));
        _mm_storeu_ps(out + int64_t(x) * channels, s);
    }
}

}  // namespace
#endif

void resample_row(const float* row, const AxisTaps& taps, int channels, float* out, int dstWidth) {
#if defined(__SSE2__)
    if (channels == 1 && taps.lanes.channels == 1 && cpu::has(cpu::kAVX512F)) {
        const int done = resample_row_lanes_avx512(row, taps, 0, taps.lanes.blocks, out);
        resample_pixels_scalar(row, taps, 1, out, done, dstWidth);
        return;
    }
    if (channels == 3 || channels == 4) {
        int done = 0;
        if (cpu::has(cpu::kAVX512F))
            done = taps.lanes.channels == channels ? resample_row_lanes_avx512(row, taps, 0, taps.lanes.blocks, out)
                                                   : resample_row_avx512(row, taps, channels, out, dstWidth);
        resample_pixels_sse2(row, taps, channels, out, done, dstWidth);
        return;
    }
#endif
    resample_row_scalar(row, taps, channels, out, dstWidth);
}

void resample_two_rows(const float* row0, const float* row1, const AxisTaps& taps, int channels, float* out0,
                       float* out1, int dstWidth) {
#if defined(__SSE2__)
    if (taps.lanes.channels == channels && cpu::has(cpu::kAVX512F)) {
        const int done = resample_rows_lanes_avx512(row0, row1, taps, out0, out1);
        if (channels == 1) {
            resample_pixels_scalar(row0, taps, 1, out0, done, dstWidth);
            resample_pixels_scalar(row1, taps, 1, out1, done, dstWidth);
        } else {
            resample_pixels_sse2(row0, taps, channels, out0, done, dstWidth);
            resample_pixels_sse2(row1, taps, channels, out1, done, dstWidth);
        }
        return;
    }
#endif
    resample_row(row0, taps, channels, out0, dstWidth);
    resample_row(row1, taps, channels, out1, dstWidth);
}

}  // namespace detail

namespace {

using detail::AxisTaps;

constexpr int kBlock = 32;  // fixed-length inner loops, which the compiler vectorises

inline uint8_t to_u8(float v) { return uint8_t(int(std::min(std::max(v + 0.5f, 0.0f), 255.0f))); }

#define ZEVA_ALWAYS_INLINE __attribute__((always_inline)) inline

ZEVA_ALWAYS_INLINE void store_body(uint8_t* __restrict dst, const float* __restrict v, int n) {
    int i = 0;
    for (; i + kBlock <= n; i += kBlock)
        for (int j = 0; j < kBlock; ++j) dst[i + j] = to_u8(v[i + j]);
    for (; i < n; ++i) dst[i] = to_u8(v[i]);
}
ZEVA_ALWAYS_INLINE void store_body(float* dst, const float* v, int n) {
    std::memcpy(dst, v, size_t(n) * sizeof(float));
}

// out[i] = sum_k w[k] * rows[k][i] for i < n. Each element is computed in
// the same order whatever the vector width, so every path gives the same
// floats.
template <class T>
ZEVA_ALWAYS_INLINE void combine_rows_body(const T* const* rows, const float* w, int K, float* __restrict out, int n) {
    int i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        float acc[kBlock];
        const T* __restrict r0 = rows[0] + i;
        for (int j = 0; j < kBlock; ++j) acc[j] = w[0] * float(r0[j]);
        for (int k = 1; k < K; ++k) {
            const T* __restrict r = rows[k] + i;
            const float wk = w[k];
            for (int j = 0; j < kBlock; ++j) acc[j] += wk * float(r[j]);
        }
        for (int j = 0; j < kBlock; ++j) out[i + j] = acc[j];
    }
    for (; i < n; ++i) {
        float s = w[0] * float(rows[0][i]);
        for (int k = 1; k < K; ++k) s += w[k] * float(rows[k][i]);
        out[i] = s;
    }
}

// The vertical pass and the final store, compiled for the baseline and
// (on x86) for AVX2, chosen at run time.
template <class R, class D>
void combine_and_store_baseline(const R* const* rows, const float* w, int K, float* tmp, D* dst, int n) {
    combine_rows_body(rows, w, K, tmp, n);
    if (dst) store_body(dst, tmp, n);
}
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
__attribute__((target("avx2"))) inline __m256 load8(const uint8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// to_u8 of 32 values: limited to 0..255 after adding 0.5, truncated, packed
// in order.
__attribute__((target("avx2"))) inline void store32(uint8_t* dst, const __m256* v) {
    const __m256 half = _mm256_set1_ps(0.5f), lo = _mm256_setzero_ps(), hi = _mm256_set1_ps(255.0f);
    __m256i q[4];
    for (int j = 0; j < 4; ++j) q[j] = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_add_ps(v[j], half), lo), hi));
    const __m256i words = _mm256_packus_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                        _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}
__attribute__((target("avx2"))) inline void store32(float* dst, const __m256* v) {
    for (int j = 0; j < 4; ++j) _mm256_storeu_ps(dst + 8 * j, v[j]);
}

// The vertical pass with its 32 sums in registers: each sum is formed as the
// portable body forms it (w0 * r0, then + wk * rk in order, no fused
// multiply-add), so both give the same floats.
template <class R, class D>
__attribute__((target("avx2"))) void combine_and_store_avx2(const R* const* rows, const float* w, int K, float* tmp,
                                                            D* dst, int n) {
    int i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        const __m256 w0 = _mm256_set1_ps(w[0]);
        const R* r0 = rows[0] + i;
        __m256 a0 = _mm256_mul_ps(w0, load8(r0)), a1 = _mm256_mul_ps(w0, load8(r0 + 8));
        __m256 a2 = _mm256_mul_ps(w0, load8(r0 + 16)), a3 = _mm256_mul_ps(w0, load8(r0 + 24));
        for (int k = 1; k < K; ++k) {
            const __m256 wk = _mm256_set1_ps(w[k]);
            const R* r = rows[k] + i;
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(wk, load8(r)));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(wk, load8(r + 8)));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(wk, load8(r + 16)));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(wk, load8(r + 24)));
        }
        const __m256 acc[4] = {a0, a1, a2, a3};
        for (int j = 0; j < 4; ++j) _mm256_storeu_ps(tmp + i + 8 * j, acc[j]);
        if (dst) store32(dst + i, acc);
    }
    const int done = i;
    for (; i < n; ++i) {
        float s = w[0] * float(rows[0][i]);
        for (int k = 1; k < K; ++k) s += w[k] * float(rows[k][i]);
        tmp[i] = s;
    }
    if (dst && n > done) store_body(dst + done, tmp + done, n - done);
}
#endif

// tmp = rows combined; then, when dst is given, dst = tmp converted.
template <class R, class D>
void combine_rows(const R* const* rows, const float* w, int K, float* tmp, D* dst, int n) {
#if defined(__x86_64__) || defined(__i386__)
    if constexpr (std::is_same_v<R, float>) {
        if (cpu::has(cpu::kAVX512F)) {
            // the rest (fewer than 32 values) as the other forms finish theirs
            for (int i = detail::combine_rows_avx512(rows, w, K, tmp, dst, n); i < n; ++i) {
                float s = w[0] * rows[0][i];
                for (int k = 1; k < K; ++k) s += w[k] * rows[k][i];
                tmp[i] = s;
                if (dst) store_body(dst + i, tmp + i, 1);
            }
            return;
        }
    }
    if (detail::resize_use_avx2()) return combine_and_store_avx2(rows, w, K, tmp, dst, n);
#endif
    combine_and_store_baseline(rows, w, K, tmp, dst, n);
}

// Fills the `pad` pixels on each side of a padded float row with copies of
// its edge pixels.
void pad_edges(float* row, int width, int channels, int pad) {
    float* body = row + int64_t(pad) * channels;
    for (int p = 0; p < pad; ++p)
        for (int c = 0; c < channels; ++c) {
            row[p * channels + c] = body[c];
            body[int64_t(width + p) * channels + c] = body[int64_t(width - 1) * channels + c];
        }
    row[int64_t(width + 2 * pad) * channels] = 0.0f;  // read by the 3-channel vector kernel, weight unused
}

// Copies a row into a float row padded by `pad` edge pixels on each side.
template <class T>
void pad_row(const T* __restrict src, int width, int channels, int pad, float* __restrict out) {
    const int n = width * channels;
    float* body = out + int64_t(pad) * channels;
    int i = 0;
    for (; i + kBlock <= n; i += kBlock)
        for (int j = 0; j < kBlock; ++j) body[i + j] = float(src[i + j]);
    for (; i < n; ++i) body[i] = float(src[i]);
    pad_edges(out, width, channels, pad);
}

// Destination rows y and y + 1 (8-bit) in one pass over the union of
// their windows, when y + 1's window is y's or y's moved down one row;
// false (nothing written) otherwise. `window` fills a row's ring pointers.
template <class Window>
bool combine_pair(const Window& window, int y, const std::vector<const float*>& rowsA,
                  std::vector<const float*>& rowsB, std::vector<const float*>& both, const AxisTaps& ty,
                  uint8_t* dst0, uint8_t* dst1, int n) {
    const int KY = ty.taps;
    const int shift = ty.start[size_t(y) + 1] - ty.start[size_t(y)];
    if (shift != 0 && shift != 1) return false;
    window(y + 1, rowsB);
    std::copy(rowsA.begin(), rowsA.end(), both.begin());
    both[size_t(KY)] = rowsB[size_t(KY) - 1];
    for (int k = 0; k < KY; ++k)
        if (rowsB[size_t(k)] != both[size_t(k + shift)]) return false;  // clamped rows broke the overlap
    const float* wa = &ty.weight[size_t(y) * KY];
    const float* wb = &ty.weight[size_t(y + 1) * KY];
    int i = 0;
#if defined(__x86_64__) || defined(__i386__)
    i = detail::combine_row_pair_avx512(both.data(), shift, wa, wb, KY, dst0, dst1, n);
#endif
    // the rest (fewer than 32 values) as combine_rows finishes it
    for (; i < n; ++i) {
        float a = wa[0] * both[0][i], b = wb[0] * both[size_t(shift)][i];
        for (int k = 1; k < KY; ++k) {
            a += wa[k] * both[size_t(k)][i];
            b += wb[k] * both[size_t(k + shift)][i];
        }
        dst0[i] = to_u8(a);
        dst1[i] = to_u8(b);
    }
    return true;
}

// The destination rows y0..y1-1 of a resize whose tables are built. Each
// row depends only on its own taps, so bands of rows give the same bytes
// as the whole picture at once.
template <class T>
void resize_rows(const T* src, int srcStep, Size srcSize, T* dst, int dstStep, Size dstSize, const AxisTaps& tx,
                 const AxisTaps& ty, int channels, int y0, int y1) {
    const int C = channels, W = srcSize.width, H = srcSize.height, DW = dstSize.width;
    const int pad = tx.taps;
    const size_t paddedLength = size_t(W + 2 * pad) * C + 1;
    const size_t dstLength = size_t(DW) * C;
    auto src_row = [&](int r) {
        r = std::clamp(r, 0, H - 1);
        return reinterpret_cast<const T*>(reinterpret_cast<const uint8_t*>(src) + int64_t(r) * srcStep);
    };
    auto dst_row = [&](int r) { return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(dst) + int64_t(r) * dstStep); };
    const int KY = ty.taps;
    std::vector<const T*> rowsT(static_cast<size_t>(KY));

    if (dstSize.height <= H) {
        // Rows first: combine the source rows of each destination row, then
        // resample the combined row horizontally.
        std::vector<float> combined(paddedLength), out(dstLength + 1);
        for (int y = y0; y < y1; ++y) {
            for (int k = 0; k < KY; ++k) rowsT[size_t(k)] = src_row(ty.start[size_t(y)] + k);
            combine_rows<T, float>(rowsT.data(), &ty.weight[size_t(y) * KY], KY, combined.data() + size_t(pad) * C,
                                   nullptr, W * C);
            pad_edges(combined.data(), W, C, pad);
            detail::resample_row(combined.data() + size_t(pad) * C, tx, C, out.data(), DW);
            store_body(dst_row(y), out.data(), int(dstLength));
        }
        return;
    }


    // Columns first: each source row is resampled once into a ring of
    // KY + 2 rows; every destination row then combines its KY ring rows.
    // A row is resampled together with the next one where that one is
    // needed later (the two share the tap weights' loads), and 8-bit
    // destination rows go in pairs whose windows overlap (each ring value
    // loaded once for both). The spare slots keep the rows of a pair's
    // windows from evicting each other.
    if (y0 >= y1) return;
    const int slots = KY + 2;
    const int lastRow = std::clamp(ty.start[size_t(y1 - 1)] + KY - 1, 0, H - 1);
    std::vector<float> padded(paddedLength), padded2(paddedLength);
    std::vector<float> ring(size_t(slots) * (dstLength + 1));
    std::vector<int> ringRow(size_t(slots), -1);
    std::vector<const float*> rowsF(static_cast<size_t>(KY)), rowsB(static_cast<size_t>(KY)),
        both(static_cast<size_t>(KY) + 1);
    std::vector<float> out(dstLength);
    auto window = [&](int y, std::vector<const float*>& rows) {
        for (int k = 0; k < KY; ++k) {
            const int r = std::clamp(ty.start[size_t(y)] + k, 0, H - 1);
            float* slot = &ring[size_t(r % slots) * (dstLength + 1)];
            if (ringRow[size_t(r % slots)] != r) {
                pad_row(src_row(r), W, C, pad, padded.data());
                const int next = r + 1;
                if (next <= lastRow && ringRow[size_t(next % slots)] != next) {
                    float* nextSlot = &ring[size_t(next % slots) * (dstLength + 1)];
                    pad_row(src_row(next), W, C, pad, padded2.data());
                    detail::resample_two_rows(padded.data() + size_t(pad) * C, padded2.data() + size_t(pad) * C, tx,
                                              C, slot, nextSlot, DW);
                    ringRow[size_t(next % slots)] = next;
                } else {
                    detail::resample_row(padded.data() + size_t(pad) * C, tx, C, slot, DW);
                }
                ringRow[size_t(r % slots)] = r;
            }
            rows[size_t(k)] = slot;
        }
    };
    for (int y = y0; y < y1; ++y) {
        window(y, rowsF);
        if constexpr (std::is_same_v<T, uint8_t>) {
            if (y + 1 < y1 && KY >= 2 && cpu::has(cpu::kAVX512F) && combine_pair(window, y, rowsF, rowsB, both, ty,
                                                                                  dst_row(y), dst_row(y + 1),
                                                                                  int(dstLength))) {
                ++y;
                continue;
            }
        }
        combine_rows<float, T>(rowsF.data(), &ty.weight[size_t(y) * KY], KY, out.data(), dst_row(y), int(dstLength));
    }
}

// build_axis_taps (and, for `laneChannels` 3 or 4, build_lane_plan)
// through a small per-thread store of recent tables: a detector scaling
// pictures of one size to one canvas builds the same two tables every time
// (their weights take sines). Small tables only; shared, not copied.
std::shared_ptr<const AxisTaps> axis_taps(int dstLength, int srcLength, double factor, detail::Filter filter,
                                          int laneChannels) {
    struct Entry {
        int dstLength = 0, srcLength = 0, laneChannels = 0;
        double factor = 0;
        detail::Filter filter = detail::Filter::Linear;
        std::shared_ptr<const AxisTaps> taps;
    };
    constexpr int kEntries = 4;
    constexpr size_t kMaxCachedWeights = size_t(1) << 16;
    struct Recent {
        Entry entries[kEntries];
        int next = 0;
    };
    static zeva::ThreadLocal<Recent> mine;
    Recent& recent = mine.get();
    for (const Entry& e : recent.entries)
        if (e.taps && e.dstLength == dstLength && e.srcLength == srcLength && e.factor == factor &&
            e.filter == filter && e.laneChannels == laneChannels)
            return e.taps;
    auto out = std::make_shared<AxisTaps>();
    if (!detail::build_axis_taps(dstLength, srcLength, factor, filter, *out)) return nullptr;
    if (laneChannels && cpu::has(cpu::kAVX512F)) detail::build_lane_plan(*out, laneChannels);
    if (out->taps > 0 && out->weight.size() <= kMaxCachedWeights && out->lanes.weight.size() <= 8 * kMaxCachedWeights) {
        Entry& e = recent.entries[recent.next];
        recent.next = (recent.next + 1) % kEntries;
        e.dstLength = dstLength;
        e.srcLength = srcLength;
        e.laneChannels = laneChannels;
        e.factor = factor;
        e.filter = filter;
        e.taps = out;
    }
    return out;
}

// Checks the arguments and builds the two tables; kStatusOk or the refusal.
int plan_resize(const void* src, const void* dst, Size srcSize, Size dstSize, double fx, double fy, int interpolation,
                int channels, std::shared_ptr<const AxisTaps>& tx, std::shared_ptr<const AxisTaps>& ty) {
    if (!src || !dst) return kStatusSizeError;
    if (channels != 1 && channels != 3 && channels != 4) return kStatusBadArgument;
    if (!std::isfinite(fx) || !std::isfinite(fy) || fx <= 0 || fy <= 0) return kStatusBadArgument;
    detail::Filter filter;
    switch (interpolation) {
        case kInterLinear: filter = detail::Filter::Linear; break;
        case kInterSuper: filter = detail::Filter::Area; break;
        case kInterLanczos: filter = detail::Filter::Lanczos3; break;
        default: return kStatusBadArgument;
    }
    if (srcSize.width < 1 || srcSize.height < 1 || dstSize.width < 1 || dstSize.height < 1) return kStatusSizeError;
    // The block layout of the horizontal pass pays where columns are
    // resampled once per source row: when the rows are enlarged.
    const int laneChannels = dstSize.height > srcSize.height ? channels : 0;
    tx = axis_taps(dstSize.width, srcSize.width, fx, filter, laneChannels);
    ty = axis_taps(dstSize.height, srcSize.height, fy, filter, 0);
    return tx && ty ? kStatusOk : kStatusBadArgument;
}

template <class T>
int resize_any(const T* src, int srcStep, Size srcSize, T* dst, int dstStep, Size dstSize, double fx, double fy,
               int interpolation, int channels) {
    std::shared_ptr<const AxisTaps> tx, ty;
    const int status = plan_resize(src, dst, srcSize, dstSize, fx, fy, interpolation, channels, tx, ty);
    if (status != kStatusOk) return status;
    resize_rows(src, srcStep, srcSize, dst, dstStep, dstSize, *tx, *ty, channels, 0, dstSize.height);
    return kStatusOk;
}

}  // namespace

int resize_8u(const uint8_t* src, int srcStep, Size srcSize, uint8_t* dst, int dstStep, Size dstSize, double fx,
              double fy, int interpolation, int channels) {
    return resize_any(src, srcStep, srcSize, dst, dstStep, dstSize, fx, fy, interpolation, channels);
}

int resize_32f(const float* src, int srcStep, Size srcSize, float* dst, int dstStep, Size dstSize, double fx,
               double fy, int interpolation, int channels) {
    return resize_any(src, srcStep, srcSize, dst, dstStep, dstSize, fx, fy, interpolation, channels);
}

int resize_8u_in_bands(const uint8_t* src, int srcStep, Size srcSize, uint8_t* dst, int dstStep, Size dstSize,
                       double fx, double fy, int interpolation, int channels, int bands, const BandRunner& run) {
    std::shared_ptr<const AxisTaps> tx, ty;
    const int status = plan_resize(src, dst, srcSize, dstSize, fx, fy, interpolation, channels, tx, ty);
    if (status != kStatusOk) return status;
    const int rows = dstSize.height, n = std::clamp(bands, 1, rows);
    auto band = [&](int b) {
        resize_rows(src, srcStep, srcSize, dst, dstStep, dstSize, *tx, *ty, channels, int(int64_t(rows) * b / n),
                    int(int64_t(rows) * (b + 1) / n));
    };
    if (n == 1)
        band(0);
    else
        run(n, band);
    return kStatusOk;
}

}  // namespace imaging
