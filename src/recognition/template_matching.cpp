/*
 * Compares two face templates. The descriptors' dot product is summed as one chain of fused
 * multiply-adds, and the cosine is mapped to a raw score in [0, 1000]. The MatchingTRR table is
 * interpolated at that score and raised to the 20th power when either record is weak.
 * SimilaritiesFromCosines does the undamped mapping sixteen values at a time with AVX-512 gathers.
 * The FRR threshold walks the MatchingFRR table down from its last row and reports the crossing as
 * a raw score or through TRR.
 */
#include "recognition/template_matching.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "imaging/cpu_features.h"
#include "recognition/calibration_tables.h"

namespace zeva {

bool TemplateMagicOk(const ZEVA_FaceTemplate2& t) { return std::memcmp(t.magic, "zeva", 4) == 0; }

bool TemplateVersionOk(const ZEVA_FaceTemplate2& t) { return t.version == 2 || t.version == 3; }

bool TemplateIsWeak(const ZEVA_FaceTemplate2& t) { return t.version == 3 && t.norm <= 70.0f; }

int CheckTemplatePair(const ZEVA_FaceTemplate2& a, const ZEVA_FaceTemplate2& b) {
    // Version is tested before magic, so a pair with both faults reports ZEVA_E_TEMPLATE_VERSION.
    if (!TemplateVersionOk(a) || !TemplateVersionOk(b)) return ZEVA_E_TEMPLATE_VERSION;
    if (!TemplateMagicOk(a) || !TemplateMagicOk(b)) return ZEVA_E_TEMPLATE_MAGIC;
    return ZEVA_SUCCESS;
}

namespace {

__attribute__((target("fma"))) float DescriptorDotFma(const float* a, const float* b) {
    __m128 c = _mm_setzero_ps();
    // _mm_fmadd_ss rounds once per step like std::fma, so this loop and the portable one give the
    // same bits.
    for (int i = 0; i < ZEVA_TEMPLATE_DESCRIPTOR_LENGTH; ++i) c = _mm_fmadd_ss(_mm_set_ss(a[i]), _mm_set_ss(b[i]), c);
    return _mm_cvtss_f32(c);
}

float DescriptorDotPortable(const float* a, const float* b) {
    float c = 0.0f;
    for (int i = 0; i < ZEVA_TEMPLATE_DESCRIPTOR_LENGTH; ++i) c = std::fma(a[i], b[i], c);
    return c;
}

}  // namespace

float DescriptorDot(const float* a, const float* b) {
    return cpu::has(cpu::kFMA) ? DescriptorDotFma(a, b) : DescriptorDotPortable(a, b);
}

namespace {

// TRR interpolated at s = 1000 x raw score, s held to [0, 1000].
float TrrAt(float s) {
    if (!(s > 0.0f)) s = 0.0f;
    if (s > 1000.0f) s = 1000.0f;
    const float* trr = MatchingTRR();
    // i lies in [0, 1000], and j caps the upper index, so s = 1000 reads trr[1000] twice (f is 0)
    // and nothing past it. Example: c = 0.2345 gives s = 617.25, i = 617, f = 0.25, so 0.75 *
    // trr[617] + 0.25 * trr[618].
    const int i = int(s);
    const float f = s - float(i);
    const int j = i < 999 ? i : 999;
    return (1.0f - f) * trr[i] + f * trr[j + 1];
}

}  // namespace

float SimilarityFromCosine(float c, bool damped) {
    // A NaN cosine gives 0 outright rather than the value TrrAt would interpolate at 0.
    if (std::isnan(c)) return 0.0f;
    const float s = (c + 1.0f) * 0.5f * 1000.0f;
    const float similarity = TrrAt(s);
    return damped ? std::pow(similarity, 20.0f) : similarity;
}

namespace {

// Sixteen at a time: the same operations in the same order as TrrAt, the
// table read by gathers. max(s, 0) turns NaN into 0 as TrrAt does.
__attribute__((target("avx512f"))) void SimilaritiesAvx512(float* values, int n) {
    const float* trr = MatchingTRR();
    const __m512 one = _mm512_set1_ps(1.0f), half = _mm512_set1_ps(0.5f), thousand = _mm512_set1_ps(1000.0f);
    const __m512 zero = _mm512_setzero_ps();
    const __m512i last = _mm512_set1_epi32(999), step = _mm512_set1_epi32(1);
    int k = 0;
    for (; k + 16 <= n; k += 16) {
        // (c + 1) * 0.5 * 1000 is evaluated in the scalar path's order, so each lane rounds alike.
        __m512 s = _mm512_mul_ps(_mm512_mul_ps(_mm512_add_ps(_mm512_loadu_ps(values + k), one), half), thousand);
        // The masked forms: GCC 12 warns about the plain ones' undefined source.
        s = _mm512_maskz_min_ps(0xFFFF, _mm512_maskz_max_ps(0xFFFF, s, zero), thousand);
        const __m512i i = _mm512_maskz_cvttps_epi32(0xFFFF, s);
        const __m512 f = _mm512_sub_ps(s, _mm512_maskz_cvtepi32_ps(0xFFFF, i));
        const __m512i j = _mm512_add_epi32(_mm512_maskz_min_epi32(0xFFFF, i, last), step);
        // Scale 4 is a float's byte size; after the clamp, i and j lie in [0, 1000] as in TrrAt.
        const __m512 lo = _mm512_mask_i32gather_ps(zero, 0xFFFF, i, trr, 4);
        const __m512 hi = _mm512_mask_i32gather_ps(zero, 0xFFFF, j, trr, 4);
        _mm512_storeu_ps(values + k, _mm512_add_ps(_mm512_mul_ps(_mm512_sub_ps(one, f), lo), _mm512_mul_ps(f, hi)));
    }
    for (; k < n; ++k) values[k] = SimilarityFromCosine(values[k], false);
}

bool HasAvx512() { return cpu::has(cpu::kAVX512F); }

}  // namespace

void SimilaritiesFromCosines(float* values, int n) {
    // Both paths leave values undamped.
    if (HasAvx512()) return SimilaritiesAvx512(values, n);
    for (int k = 0; k < n; ++k) values[k] = SimilarityFromCosine(values[k], false);
}

float MatchFaces_CNN(const ZEVA_FaceTemplate2& a, const ZEVA_FaceTemplate2& b) {
    return SimilarityFromCosine(DescriptorDot(a.descriptor, b.descriptor), TemplateIsWeak(a) || TemplateIsWeak(b));
}

float GetMatchingThresholdAtFAR_CNN(float far) {
    // Example: far 0.01 gives 0.99; a negative far gives 1, and above 1 gives 0.
    float x = far;
    if (x <= 0.0f) x = 0.0f;
    if (x > 1.0f) x = 1.0f;
    return 1.0f - x;
}

namespace {

// The raw score (times 1000) at which the FRR table reaches frr: j is the
// last row at or below frr, d what remains to frr; 1000 when j is the end.
float FrrScore(float frr) {
    float x = frr;
    if (!(x > 0.0f)) x = 0.0f;  // NaN as 0
    if (x > 1.0f) x = 1.0f;
    const float* table = MatchingFRR();
    // Walks down from row 1000 to the last row at most x; the result equals j + d, e.g. j = 412, d
    // = 0.003 give 412.003.
    int j = 1000;
    while (table[j] > x) --j;
    if (j == 1000) return 1000.0f;
    const float d = x - table[j];
    return float(j + 1) * d + (1.0f - d) * float(j);
}

}  // namespace

float RawThresholdAtFRR(float frr) {
    const float s = FrrScore(frr);
    return s == 1000.0f ? 1.0f : s / 1000.0f;
}

float GetMatchingThresholdAtFRR_CNN(float frr) { return TrrAt(FrrScore(frr)); }

}  // namespace zeva
