// Face templates compared: the similarity of two records, the checks of
// their magic and version, and the thresholds for a false acceptance or a
// false rejection rate. Everything here is re-entrant and lock-free.
#pragma once

#include "zeva.h"

namespace zeva {

// "zeva" in the first four bytes.
bool TemplateMagicOk(const ZEVA_FaceTemplate2& t);
// Version 2 or 3.
bool TemplateVersionOk(const ZEVA_FaceTemplate2& t);
// A version-3 record whose descriptor was short before normalisation (norm
// 70 or less): its similarities are damped.
bool TemplateIsWeak(const ZEVA_FaceTemplate2& t);

// The status ZEVA_MatchFaces gives a pair: ZEVA_E_TEMPLATE_VERSION when
// either version is out of range (it wins over the magic),
// ZEVA_E_TEMPLATE_MAGIC when either magic is wrong, else ZEVA_SUCCESS.
int CheckTemplatePair(const ZEVA_FaceTemplate2& a, const ZEVA_FaceTemplate2& b);

// Sum of a[i] * b[i] over the 256 values in index order from 0, each step
// a fused multiply-add (one rounding): c = fma(a[i], b[i], c). The
// processor's instruction where it has one, else the C library's fma,
// which rounds the same; every matcher of templates sums in this chain.
float DescriptorDot(const float* a, const float* b);

// The similarity for a cosine c of two descriptors: TRR interpolated at the
// raw score (c + 1) / 2, raised to the 20th power when damped. A cosine
// outside [-1, 1] (records not written by this library) is held to the
// table's ends; NaN gives 0.
float SimilarityFromCosine(float c, bool damped);

// values[k] = SimilarityFromCosine(values[k], false) for k < n, bit for
// bit, several at a time where the processor allows.
void SimilaritiesFromCosines(float* values, int n);

// The similarity of two records, without the checks of magic and version.
float MatchFaces_CNN(const ZEVA_FaceTemplate2& a, const ZEVA_FaceTemplate2& b);

// Similarity threshold accepting different persons at the rate far
// (clamped to 0..1): 1 - far.
float GetMatchingThresholdAtFAR_CNN(float far);
// Similarity threshold rejecting the same person at the rate frr (clamped
// to 0..1): the raw score at which the FRR table reaches frr, reported on
// the similarity scale of the matcher (through TRR), so that it can be
// compared with the similarities ZEVA_MatchFaces gives.
float GetMatchingThresholdAtFRR_CNN(float frr);
// The same threshold on the raw-score scale k / 1000.
float RawThresholdAtFRR(float frr);

}  // namespace zeva
