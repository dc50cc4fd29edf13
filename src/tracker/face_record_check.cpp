/*
 * Checks a host record group by group, each group only when its validity byte is exactly 1, and
 * stops at the first unusable value.
 */
#include "tracker/face_record_check.h"

#include <cmath>

namespace {

bool is_probability(float v) { return v >= 0.0f && v <= 1.0f; }  // false for NaN

}  // namespace

bool FaceRecordValuesUsable(const TFaceInfo& f) {
    if (f.ageValid == 1)
        for (float p : f.ageGroups)
            if (!is_probability(p)) return false;
    if (f.expressionValid == 1 && !(is_probability(f.smile) && is_probability(f.eyesOpen))) return false;
    if (f.anglesValid == 1 && !(std::isfinite(f.roll) && std::isfinite(f.pan) && std::isfinite(f.tilt)))
        return false;
    if (f.genderValid == 1 && !is_probability(f.female)) return false;
    if (f.livenessValid == 1 && !is_probability(f.liveness)) return false;
    if (f.imageQualityValid == 1 && !std::isfinite(f.imageQuality)) return false;
    // Confidence and rotation have no validity byte, so they are checked on every record.
    if (!std::isfinite(f.confidence) || !std::isfinite(f.facePosition.rotation)) return false;
    if (f.templateValid == 1) {
        if (!std::isfinite(f.faceTemplate.norm)) return false;
        // Each descriptor value is checked, not only the norm.
        for (float v : f.faceTemplate.descriptor)
            if (!std::isfinite(v)) return false;
    }
    return true;
}
