// The similarity of two face templates as ZEVA_MatchFaces reports it, for
// the tracker's loops (0 for a pair whose magic or version is wrong).
#pragma once

#include "recognition/template_matching.h"
#include "zeva.h"

inline float TemplateSimilarity(const ZEVA_FaceTemplate2& a, const ZEVA_FaceTemplate2& b) {
    return zeva::CheckTemplatePair(a, b) == ZEVA_SUCCESS ? zeva::MatchFaces_CNN(a, b) : 0.0f;
}
