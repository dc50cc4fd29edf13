// The row and column passes of the package's 2-D transforms, on blocks of
// kLanes rows or columns gathered from the row arrays.
#include "primitives/fft_batch.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "primitives/fft_block.h"

namespace fft2d {
namespace detail {
namespace {

// Row pointers of one group, the missing lanes repeating the first row
// (their results are computed and dropped).
template <class T>
void lane_rows(T* const* rows, int first, int count, T* out[kLanes]) {
    // Lanes past the end of the rows take rows[first]. With count = 6 and first = 4, lanes 0 and 1
    // get rows 4 and 5, and lanes 2 and 3 get row 4 again. rows[first] always exists because the
    // callers loop only while first < count.
    for (int l = 0; l < kLanes; ++l) out[l] = rows[first + (first + l < count ? l : 0)];
}

// Gathers the M interleaved complex values of the lane rows into the
// block, value j at point rev[j] (at point j without rev).
template <class T>
ZEVA_INLINE_BODY void gather_rows(T* const lanes[kLanes], int M, const uint32_t* rev, double* __restrict b) {
    for (int j = 0; j < M; ++j) {
        // Each point takes kPoint doubles in the block, so the offset is computed in int64_t. With
        // rev, the block comes out in the bit-reversed order that block_fft expects.
        double* __restrict d = b + int64_t(rev ? rev[j] : uint32_t(j)) * kPoint;
        for (int l = 0; l < kLanes; ++l) {
            d[l] = lanes[l][2 * j];
            d[kLanes + l] = lanes[l][2 * j + 1];
        }
    }
}

// Writes the first `used` lanes of the block back, point j to value j.
ZEVA_INLINE_BODY void scatter_rows(const double* __restrict b, int M, double* const lanes[kLanes], int used) {
    // Only lanes below `used` are written, so a row that fills the padding lanes is stored once,
    // from its own lane. Values are read in natural order, the order block_fft and the splits
    // leave.
    for (int l = 0; l < used; ++l) {
        double* __restrict o = lanes[l];
        for (int j = 0; j < M; ++j) {
            o[2 * j] = b[int64_t(j) * kPoint + l];
            o[2 * j + 1] = b[int64_t(j) * kPoint + kLanes + l];
        }
    }
}

ZEVA_INLINE_BODY void rows_forward_body(const double* const* src, double* const* dst, int count, int n) {
    // A real transform of n values runs as a complex transform of n / 2 points. For n = 8, t.M is
    // 4.
    const Tables& t = tables(n / 2);
    // One thread-owned block is reused for every group. Each group fully overwrites it with a
    // gather before transforming.
    double* b = block_scratch(t.M);
    for (int first = 0; first < count; first += kLanes) {
        const double* in[kLanes];
        double* out[kLanes];
        lane_rows(src, first, count, in);
        lane_rows(dst, first, count, out);
        // The whole group is read into the block before any output is written. This is what lets
        // src and dst be the same rows.
        gather_rows(in, t.M, t.rev.data(), b);
        block_fft<1>(b, t);
        split_forward(b, t);
        // The last group may be partial. With count = 6 and first = 4, only 2 lanes are stored.
        scatter_rows(b, t.M, out, std::min(kLanes, count - first));
    }
}

ZEVA_INLINE_BODY void rows_inverse_body(const double* const* src, double* const* dst, int count, int n) {
    const Tables& t = tables(n / 2);
    double* b = block_scratch(t.M);
    for (int first = 0; first < count; first += kLanes) {
        const double* in[kLanes];
        double* out[kLanes];
        lane_rows(src, first, count, in);
        lane_rows(dst, first, count, out);
        // The inverse split works on natural order, so the gather skips rev. The block is then put
        // into bit-reversed order before block_fft, which needs that input order.
        gather_rows(in, t.M, nullptr, b);
        split_inverse(b, t);
        bit_reverse(b, t);
        block_fft<-1>(b, t);
        scatter_rows(b, t.M, out, std::min(kLanes, count - first));
    }
}

ZEVA_INLINE_BODY void rows_complex_body(double* const* a, int count, int n, int sign) {
    // Here n is already the number of complex points, not the number of doubles.
    const Tables& t = tables(n);
    double* b = block_scratch(t.M);
    for (int first = 0; first < count; first += kLanes) {
        double* lanes[kLanes];
        lane_rows(a, first, count, lanes);
        gather_rows(lanes, t.M, t.rev.data(), b);
        // A sign of zero takes the positive exponent, as any sign >= 0 does.
        if (sign >= 0)
            block_fft<1>(b, t);
        else
            block_fft<-1>(b, t);
        scatter_rows(b, t.M, lanes, std::min(kLanes, count - first));
    }
}

ZEVA_INLINE_BODY void columns_complex_body(double* const* a, int n1, int pairs, int sign) {
    // Each block holds kLanes adjacent columns. Every column is a transform of n1 points, and
    // point i comes from row a[i].
    const Tables& t = tables(n1);
    double* b = block_scratch(t.M);
    for (int c0 = 0; c0 < pairs; c0 += kLanes) {
        const int used = std::min(kLanes, pairs - c0);
        int col[kLanes];
        // The offsets are in doubles, and missing lanes repeat column c0. With pairs = 6 and c0 =
        // 4, used is 2 and col is {8, 10, 8, 8}.
        for (int l = 0; l < kLanes; ++l) col[l] = 2 * (c0 + (l < used ? l : 0));
        for (int i = 0; i < n1; ++i) {
            const double* __restrict s = a[i];
            double* __restrict d = b + int64_t(t.rev[size_t(i)]) * kPoint;
            // A full group reads its kLanes columns contiguously from 2 * c0. A partial group goes
            // through col, so it never reads past the row's `pairs` values.
            if (used == kLanes) {
                s += 2 * c0;
                for (int l = 0; l < kLanes; ++l) d[l] = s[2 * l], d[kLanes + l] = s[2 * l + 1];
            } else {
                for (int l = 0; l < kLanes; ++l) d[l] = s[col[l]], d[kLanes + l] = s[col[l] + 1];
            }
        }
        if (sign >= 0)
            block_fft<1>(b, t);
        else
            block_fft<-1>(b, t);
        // Results are written back in natural order, row i from point i. A partial group stores
        // only its `used` columns.
        for (int i = 0; i < n1; ++i) {
            double* __restrict o = a[i] + 2 * c0;
            const double* __restrict s = b + int64_t(i) * kPoint;
            if (used == kLanes) {
                for (int l = 0; l < kLanes; ++l) o[2 * l] = s[l], o[2 * l + 1] = s[kLanes + l];
            } else {
                for (int l = 0; l < used; ++l) o[2 * l] = s[l], o[2 * l + 1] = s[kLanes + l];
            }
        }
    }
}

// Each pass in its AVX2 form where the processor has it.
ZEVA_TARGET_AVX2 void rows_forward_avx2(const double* const* s, double* const* d, int count, int n) {
    rows_forward_body(s, d, count, n);
}
ZEVA_TARGET_AVX2 void rows_inverse_avx2(const double* const* s, double* const* d, int count, int n) {
    rows_inverse_body(s, d, count, n);
}
ZEVA_TARGET_AVX2 void rows_complex_avx2(double* const* a, int count, int n, int sign) {
    rows_complex_body(a, count, n, sign);
}
ZEVA_TARGET_AVX2 void columns_complex_avx2(double* const* a, int n1, int pairs, int sign) {
    columns_complex_body(a, n1, pairs, sign);
}

}  // namespace

void rows_forward(const double* const* src, double* const* dst, int count, int n) {
    // The choice is made at run time on each call. Both branches run the same body; the AVX2 one
    // is compiled for that instruction set.
    if (primitives::have_avx2())
        rows_forward_avx2(src, dst, count, n);
    else
        rows_forward_body(src, dst, count, n);
}

void rows_inverse(const double* const* src, double* const* dst, int count, int n) {
    if (primitives::have_avx2())
        rows_inverse_avx2(src, dst, count, n);
    else
        rows_inverse_body(src, dst, count, n);
}

void rows_complex(double* const* a, int count, int n, int sign) {
    if (primitives::have_avx2())
        rows_complex_avx2(a, count, n, sign);
    else
        rows_complex_body(a, count, n, sign);
}

void columns_complex(double* const* a, int n1, int pairs, int sign) {
    if (primitives::have_avx2())
        columns_complex_avx2(a, n1, pairs, sign);
    else
        columns_complex_body(a, n1, pairs, sign);
}

}  // namespace detail
}  // namespace fft2d
