#include "recognition/template_matching.h"

#include <cmath>
#include <cstring>

#include "recognition/calibration_tables.h"

namespace zeva {

bool TemplateMagicOk(const ZEVA_FaceTemplate2& t) { return std::memcmp(t.magic, "zeva", 4) == 0; }

bool TemplateVersionOk(const ZEVA_FaceTemplate2& t) { return t.version == 2 || t.version == 3; }

bool TemplateIsWeak(const ZEVA_FaceTemplate2& t) { return t.version == 3 && t.norm <= 70.0f; }

int CheckTemplatePair(const ZEVA_FaceTemplate2& a, const ZEVA_FaceTemplate2& b) {
    if (!TemplateVersionOk(a) || !TemplateVersionOk(b)) return ZEVA_E_TEMPLATE_VERSION;
    if (!TemplateMagicOk(a) || !TemplateMagicOk(b)) return ZEVA_E_TEMPLATE_MAGIC;
    return ZEVA_SUCCESS;
}

float DescriptorDot(const float* a, const float* b) {
    float c = 0.0f;
    for (int i = 0; i < ZEVA_TEMPLATE_DESCRIPTOR_LENGTH; ++i) c += a[i] * b[i];
    return c;
}

namespace {

// TRR interpolated at s = 1000 x raw score, s held to [0, 1000].
float TrrAt(float s) {
    if (!(s > 0.0f)) s = 0.0f;
    if (s > 1000.0f) s = 1000.0f;
    const float* trr = MatchingTRR();
    const int i = int(s);
    const float f = s - float(i);
    const int j = i < 999 ? i : 999;
    return (1.0f - f) * trr[i] + f * trr[j + 1];
}

}  // namespace

float SimilarityFromCosine(float c, bool damped) {
    if (std::isnan(c)) return 0.0f;
    const float s = (c + 1.0f) * 0.5f * 1000.0f;
    const float similarity = TrrAt(s);
    return damped ? std::pow(similarity, 20.0f) : similarity;
}

float MatchFaces_CNN(const ZEVA_FaceTemplate2& a, const ZEVA_FaceTemplate2& b) {
    return SimilarityFromCosine(DescriptorDot(a.descriptor, b.descriptor), TemplateIsWeak(a) || TemplateIsWeak(b));
}

float GetMatchingThresholdAtFAR_CNN(float far) {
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
