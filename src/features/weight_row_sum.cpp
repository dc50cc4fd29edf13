// De-quantise-and-add of a weight row. Every form computes each value as
// the table does, (|v| * v) * 4.6 with v = b / 127 in float (|v| * v is
// sign(v) * v * v exactly), with the same correctly rounded division and
// products, so all forms give the table's floats bit for bit.
#include <immintrin.h>

#include "features/feature_model.h"
#include "features/weight_rows.h"
#include "imaging/cpu_features.h"

void AddWeightRowReference(float* acc, const int8_t* row) {
    const float* lut = DequantisationTable();
    for (int c = 0; c < kWeightRowBytes; ++c) acc[c] += lut[uint8_t(row[c])];
}

namespace {

inline __m128 dequantise4(__m128i words) {
    const __m128 v = _mm_div_ps(_mm_cvtepi32_ps(words), _mm_set1_ps(127.0f));
    const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), v);
    return _mm_mul_ps(_mm_mul_ps(magnitude, v), _mm_set1_ps(kWeightScale));
}

inline void add4(float* acc, __m128 values) { _mm_storeu_ps(acc, _mm_add_ps(_mm_loadu_ps(acc), values)); }

}  // namespace

void AddWeightRowSSE2(float* acc, const int8_t* row) {
    for (int c = 0; c < kWeightRowBytes; c += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c));
        // sign-extended to 16 bits, then to 32
        const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(b, b), 8);
        const __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(b, b), 8);
        add4(acc + c, dequantise4(_mm_srai_epi32(_mm_unpacklo_epi16(lo, lo), 16)));
        add4(acc + c + 4, dequantise4(_mm_srai_epi32(_mm_unpackhi_epi16(lo, lo), 16)));
        add4(acc + c + 8, dequantise4(_mm_srai_epi32(_mm_unpacklo_epi16(hi, hi), 16)));
        add4(acc + c + 12, dequantise4(_mm_srai_epi32(_mm_unpackhi_epi16(hi, hi), 16)));
    }
}

namespace {

__attribute__((target("avx2"))) void add_weight_row_avx2(float* acc, const int8_t* row) {
    const __m256 scale = _mm256_set1_ps(kWeightScale), divisor = _mm256_set1_ps(127.0f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    for (int c = 0; c < kWeightRowBytes; c += 8) {
        const __m256i words = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + c)));
        const __m256 v = _mm256_div_ps(_mm256_cvtepi32_ps(words), divisor);
        const __m256 value = _mm256_mul_ps(_mm256_mul_ps(_mm256_andnot_ps(sign, v), v), scale);
        _mm256_storeu_ps(acc + c, _mm256_add_ps(_mm256_loadu_ps(acc + c), value));
    }
}

}  // namespace

namespace {

// Sixteen values a vector. The division, the largest cost of these adds,
// is a product with the rounded reciprocal corrected by its exact residual
// (two fused multiply-adds): for every byte value this is the correctly
// rounded quotient the division gives (the table test checks all 256).
// (The masked forms: GCC 12 warns about the plain ones' undefined source.
// The file is built without contracted multiply-adds: the value must be
// rounded before it is added.)
__attribute__((target("avx512f"))) inline __m512 dequantise16(const int8_t* bytes) {
    constexpr __mmask16 all = 0xFFFF;
    const __m512 scale = _mm512_set1_ps(kWeightScale), divisor = _mm512_set1_ps(127.0f);
    const __m512 reciprocal = _mm512_set1_ps(1.0f / 127.0f);
    const __m512i words = _mm512_maskz_cvtepi8_epi32(all, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
    const __m512 b = _mm512_maskz_cvtepi32_ps(all, words);
    const __m512 q = _mm512_mul_ps(b, reciprocal);
    const __m512 v = _mm512_fmadd_ps(_mm512_fnmadd_ps(q, divisor, b), reciprocal, q);
    return _mm512_mul_ps(_mm512_mul_ps(_mm512_abs_ps(v), v), scale);
}

static_assert(kWeightRowBytes % 16 == 0, "rows are whole vectors");
constexpr int kRowVectors = kWeightRowBytes / 16;

__attribute__((target("avx512f"))) void add_weight_row_avx512(float* acc, const int8_t* row) {
    for (int c = 0; c < kWeightRowBytes; c += 16)
        _mm512_storeu_ps(acc + c, _mm512_add_ps(_mm512_loadu_ps(acc + c), dequantise16(row + c)));
}

__attribute__((target("avx512f"))) void add_weight_rows_avx512(float* acc, const int8_t* const* rows, int n) {
    __m512 sum[kRowVectors];
    for (int i = 0; i < kRowVectors; ++i) sum[i] = _mm512_loadu_ps(acc + 16 * i);
    for (int r = 0; r < n; ++r)
        for (int i = 0; i < kRowVectors; ++i) sum[i] = _mm512_add_ps(sum[i], dequantise16(rows[r] + 16 * i));
    for (int i = 0; i < kRowVectors; ++i) _mm512_storeu_ps(acc + 16 * i, sum[i]);
}

}  // namespace

AddWeightRowFn AddWeightRowAVX2() { return cpu::has(cpu::kAVX2) ? add_weight_row_avx2 : nullptr; }
AddWeightRowFn AddWeightRowAVX512() { return cpu::has(cpu::kAVX512F) ? add_weight_row_avx512 : nullptr; }
AddWeightRowsFn AddWeightRowsAVX512() { return cpu::has(cpu::kAVX512F) ? add_weight_rows_avx512 : nullptr; }

AddWeightRowFn AddWeightRowKernel() {
    if (AddWeightRowFn widest = AddWeightRowAVX512()) return widest;
    if (AddWeightRowFn wide = AddWeightRowAVX2()) return wide;
    return AddWeightRowSSE2;
}
