// Synthetic faces for identity scenarios without pixels: templates that are
// unit vectors with chosen cosines to a person's axis, so their
// similarities through the matcher's calibration are known, and face
// records placed where the test wants them.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "recognition/template_matching.h"
#include "tracker/template_similarity.h"
#include "zeva.h"

// Descriptor axes 0..127 are persons, 128..255 per-face noise.
inline ZEVA_FaceTemplate2 person_template(int person, float cosine = 1.0f, int noiseAxis = -1) {
    ZEVA_FaceTemplate2 t;
    std::memset(&t, 0, sizeof t);
    std::memcpy(t.magic, "zeva", 4);
    t.version = 3;
    t.size = sizeof t;
    t.norm = 100.0f;
    t.descriptor[person] = cosine;
    if (cosine < 1.0f) t.descriptor[noiseAxis < 0 ? 128 + person : noiseAxis] = std::sqrt(1.0f - cosine * cosine);
    return t;
}

// The cosine whose similarity is closest to `similarity` from above.
inline float cosine_for(float similarity) {
    float lo = -1.0f, hi = 1.0f;
    for (int i = 0; i < 60; ++i) {
        const float mid = 0.5f * (lo + hi);
        if (zeva::SimilarityFromCosine(mid, false) >= similarity) hi = mid;
        else lo = mid;
    }
    return hi;
}

inline float similarity_of(const ZEVA_FaceTemplate2& a, const ZEVA_FaceTemplate2& b) {
    return TemplateSimilarity(a, b);
}

// A parameter text that reads back as exactly v.
inline std::string exact_text(float v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", double(v));
    return text;
}

// A face record at `slot` (faces 300 pixels apart), with a template and no
// feature points.
inline TFaceInfo face_at(int slot, const ZEVA_FaceTemplate2& t, int shift = 0) {
    TFaceInfo f;
    std::memset(&f, 0, sizeof f);
    f.facePosition.centerX = 200 + 300 * slot + shift;
    f.facePosition.centerY = 200;
    f.facePosition.width = 100;
    f.templateValid = 1;
    f.faceTemplate = t;
    return f;
}

struct FeedResult {
    int status;
    std::vector<int64_t> ids;
};

inline FeedResult feed(ZEVA_TrackerHandle h, int64_t camera, const std::vector<TFaceInfo>& faces) {
    FeedResult r;
    int64_t ids[64];
    int64_t count = -5;
    static const TFaceInfo none{};  // an empty frame still passes a list
    r.status = ZEVA_FeedFaceList(h, camera, int64_t(faces.size()), faces.empty() ? &none : faces.data(), &count,
                                 ids, sizeof ids);
    if (r.status == ZEVA_SUCCESS) r.ids.assign(ids, ids + count);
    return r;
}
