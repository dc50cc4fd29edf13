// The text of a tracked face's attributes and the smoothing of its values
// over the camera's stored frames.
#include "tracker/tracked_attributes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "attributes/attribute_classifiers.h"
#include "attributes/attribute_text.h"
#include "frame/number_text.h"
#include "tracker/tracker.h"

// NaN gets an explicit "nan" text instead of whatever FormatGeneral would make of it. digits is 3
// for age and 6 elsewhere.
std::string FormatAttributeNumber(float value, int digits) {
    if (std::isnan(value)) return "nan";
    return zeva::FormatGeneral(value, digits);
}

// The weight is exp(-(d/spatial)^2 - (k/temporal)^2). A zero difference or a zero rank sets its
// term to 0 without dividing, so spatial or temporal of 0 cannot produce 0/0. For example, d = 2,
// spatial = 4, k = 1, temporal = 2 gives exp(-0.25 - 0.25) ≈ 0.607.
float BilateralWeight(float value, float reference, float spatial, float k, float temporal) {
    const float d = value - reference;
    const float a = d == 0.0f ? 0.0f : d / spatial;
    const float b = k == 0.0f ? 0.0f : k / temporal;
    return std::exp(-a * a - b * b);
}

// Each value weighs exp(-alpha * v), so a positive alpha pulls the mean toward low values. For
// example, 0.2 and 0.8 with alpha 1 weigh 0.819 and 0.449, giving 0.523 / 1.268 ≈ 0.413. With n 0
// both sums are 0, which reaches the zero return.
float LowValueWeightedMean(const float* values, size_t n, float alpha) {
    float sum = 0.0f, weights = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float e = std::exp(-alpha * values[i]);
        sum += values[i] * e;
        weights += e;
    }
    if (std::isfinite(sum) && std::isfinite(weights) && weights > 0.0f) return sum / weights;
    if (n == 0) return 0.0f;
    // A large |alpha| overflows or underflows every weight (alpha
    // -2147483648 gave inf / inf): the same mean with each exponent taken
    // relative to the largest, so that the heaviest value weighs 1 and the
    // result stays between the smallest and the largest value.
    float top = -alpha * values[0];
    for (size_t i = 1; i < n; ++i) top = std::max(top, -alpha * values[i]);
    // Accumulating in double keeps the rescaled sums from overflowing again when n is large.
    double scaledSum = 0.0, scaledWeights = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double e = std::exp(double(-alpha * values[i]) - double(top));
        scaledSum += double(values[i]) * e;
        scaledWeights += e;
    }
    return scaledWeights > 0.0 ? float(scaledSum / scaledWeights) : 0.0f;
}

// A distribution summing to 0 returns 0 without calling average().
float ExpectedAge(const float* groups) {
    AgeGroups age;
    float total = 0.0f;
    for (int i = 0; i < kAgeGroupCount; ++i) {
        age.p[i] = groups[i];
        total += groups[i];
    }
    return total == 0.0f ? 0.0f : age.average();
}

namespace {

// The enumerators follow the order of kNames in item_of, which turns a name's index into an Item.
// The count of 9 there must match them.
enum Item { kAge, kGender, kExpression, kAngles, kLiveness, kLivenessError, kImageQuality, kConfidence, kFaceNum };

// Names match exactly and case-sensitively.
bool item_of(const std::string& name, Item& item) {
    static const char* const kNames[] = {"Age",           "Gender",       "Expression", "Angles",  "Liveness",
                                         "LivenessError", "ImageQuality", "Confidence", "FaceNum"};
    for (int i = 0; i < 9; ++i)
        if (name == kNames[i]) {
            item = Item(i);
            return true;
        }
    return false;
}

// The validity byte of an item; items without one are always present.
bool present(const TFaceInfo& info, Item item) {
    switch (item) {
        case kAge: return info.ageValid == 1;
        case kGender: return info.genderValid == 1;
        case kExpression: return info.expressionValid == 1;
        case kAngles: return info.anglesValid == 1;
        case kLiveness: return info.livenessValid == 1;
        case kLivenessError: return info.livenessErrorValid == 1;
        case kImageQuality: return info.imageQualityValid == 1;
        default: return true;
    }
}

// The same face's values over the stored frames, newest first: match 0 is
// the face itself and gives the reference.
template <class Wrapper, class Value>
float bilateral_mean(const Wrapper& wrapper, Item item, Value value, float spatial, float temporal) {
    // k counts only the matches that have the item. The newest such match weighs 1 and is the
    // reference; the later ones weigh by their distance from it and by their rank k. For example,
    // 30 then 34 with spatial 4 and temporal 2 weigh 1 and exp(-1 - 0.25) ≈ 0.287, giving 39.74 /
    // 1.287 ≈ 30.9. With no match present the result is 0.
    float weights = 0.0f, sum = 0.0f, reference = 0.0f;
    int64_t k = 0;
    const auto& frames = wrapper.camera.frames;
    for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame)
        wrapper.forEachMatch(*frame, [&](const FaceStruct& match) {
            if (!present(match.info, item)) return;
            const float v = value(match.info);
            if (k == 0) reference = v;
            const float w = k == 0 ? 1.0f : BilateralWeight(v, reference, spatial, float(k), temporal);
            weights += w;
            sum += w * v;
            ++k;
        });
    return weights == 0.0f ? 0.0f : sum / weights;
}

// Holds the names of the switch, spatial and temporal parameters of one smoothed value.
struct Smoothing {
    const char* on;
    const char* spatial;
    const char* temporal;
};
constexpr Smoothing kAgeSmoothing{"SmoothAttributeAge", "AttributeAgeSmoothingSpatial",
                                  "AttributeAgeSmoothingTemporal"};
constexpr Smoothing kSmileSmoothing{"SmoothAttributeExpressionSmile", "AttributeExpressionSmileSmoothingSpatial",
                                    "AttributeExpressionSmileSmoothingTemporal"};
constexpr Smoothing kEyesOpenSmoothing{"SmoothAttributeExpressionEyesOpen",
                                       "AttributeExpressionEyesOpenSmoothingSpatial",
                                       "AttributeExpressionEyesOpenSmoothingTemporal"};

// One value, smoothed when its switch is on; the parameters are read only then.
template <class Wrapper, class Value>
float smoothed(const FaceStruct& face, const ParameterSet& params, const Wrapper& wrapper, Item item,
               const Smoothing& smoothing, Value value) {
    // A missing switch reads as false after its message, so the face's own value is returned.
    if (!params.get<bool>(smoothing.on)) return value(face.info);
    return bilateral_mean(wrapper, item, value, params.get<float>(smoothing.spatial),
                          params.get<float>(smoothing.temporal));
}

// The liveness: the face's own, or the low-value weighted mean over every
// stored value once there are "LivenessFramesCount" of them.
template <class Wrapper>
int liveness_value(const FaceStruct& face, const ParameterSet& params, const Wrapper& wrapper, float& out) {
    if (!params.get<bool>("SmoothAttributeLiveness")) {
        out = face.info.liveness;
        return ZEVA_SUCCESS;
    }
    // Only matches with a valid liveness count toward the total, newest first.
    std::vector<float> values;
    const auto& frames = wrapper.camera.frames;
    for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame)
        wrapper.forEachMatch(*frame, [&](const FaceStruct& match) {
            if (match.info.livenessValid == 1) values.push_back(match.info.liveness);
        });
    // Unsigned on purpose: a negative count is more than any number of values.
    const uint64_t needed = uint64_t(int64_t(params.get<int>("LivenessFramesCount")));
    if (uint64_t(values.size()) < needed) return ZEVA_E_VALUE_ABSENT;
    out = LowValueWeightedMean(values.data(), values.size(), params.get<float>("AttributeLivenessSmoothingAlpha"));
    return ZEVA_SUCCESS;
}

}  // namespace

namespace {

// Appends one "Name=value" piece, or several joined by ";", and returns a failing status only for
// liveness.
template <class Wrapper>
int append_item(std::string& text, Item item, const FaceStruct& face, const ParameterSet& params,
                const Wrapper& wrapper) {
    const TFaceInfo& info = face.info;
    switch (item) {
        case kAge: {
            float groups[kAgeGroupCount];
            // Each age group is smoothed on its own, with its own reference and weights, and the
            // expected age is taken from the smoothed groups. The smoothing parameters are read
            // again for every group.
            for (int i = 0; i < kAgeGroupCount; ++i)
                groups[i] = smoothed(face, params, wrapper, kAge, kAgeSmoothing,
                                     [i](const TFaceInfo& f) { return f.ageGroups[i]; });
            text += "Age=" + FormatAttributeNumber(ExpectedAge(groups), 3);
            break;
        }
        case kGender:
            // Male is not stored; it is derived as 1 - female.
            text += "Male=" + FormatAttributeNumber(1.0f - info.female, 6) +
                    ";Female=" + FormatAttributeNumber(info.female, 6);
            break;
        case kExpression: {
            const float smile =
                smoothed(face, params, wrapper, kExpression, kSmileSmoothing, [](const TFaceInfo& f) { return f.smile; });
            const float eyesOpen = smoothed(face, params, wrapper, kExpression, kEyesOpenSmoothing,
                                            [](const TFaceInfo& f) { return f.eyesOpen; });
            text += "Smile=" + FormatAttributeNumber(smile, 6) + ";EyesOpen=" + FormatAttributeNumber(eyesOpen, 6);
            break;
        }
        case kAngles:
            text += "Roll=" + FormatAttributeNumber(info.roll, 6) + ";Pan=" + FormatAttributeNumber(info.pan, 6) +
                    ";Tilt=" + FormatAttributeNumber(info.tilt, 6);
            break;
        case kLiveness: {
            float liveness = 0.0f;
            const int status = liveness_value(face, params, wrapper, liveness);
            if (status != ZEVA_SUCCESS) return status;
            text += "Liveness=" + FormatAttributeNumber(liveness, 6);
            break;
        }
        case kLivenessError:
            // The text ends in its own ";", so a following item is set off by ";;".
            text += "LivenessError=";
            // strnlen keeps the copy within the array even when its text fills it without a NUL.
            text.append(info.livenessError, strnlen(info.livenessError, sizeof info.livenessError));
            text += ";";
            break;
        case kImageQuality: text += "ImageQuality=" + FormatAttributeNumber(info.imageQuality, 6); break;
        case kConfidence: text += "Confidence=" + FormatAttributeNumber(info.confidence, 6); break;
        // Only the number is written, with no "FaceNum=" label.
        case kFaceNum: text += std::to_string(face.faceID); break;
    }
    return ZEVA_SUCCESS;
}

}  // namespace

// The first unknown name, absent item or failing item stops the loop, leaving the buffer
// untouched. Each piece is followed by ";" and the last one is removed, which is possible because
// a non-empty list always adds at least one.
template <class Wrapper>
int GetFacialAttribute(const FaceStruct& face, TTracker& tracker, const Wrapper& wrapper, const char* names,
                       char* buffer, const int64_t& size) {
    std::vector<std::string> pieces;
    splitBy(names, ";", pieces);
    if (pieces.empty()) return ZEVA_E_BAD_ARGUMENT;
    std::string text;
    for (const std::string& name : pieces) {
        Item item;
        if (!item_of(name, item)) return ZEVA_E_BAD_ATTRIBUTE_NAME;
        if (!present(face.info, item)) return ZEVA_E_VALUE_ABSENT;
        const int status = append_item(text, item, face, tracker.params, wrapper);
        if (status != ZEVA_SUCCESS) return status;
        text += ";";
    }
    text.pop_back();
    // The text needs room for its NUL. For example, "Age=31" needs size 7; with size 6 nothing is
    // copied.
    if (size < int64_t(text.size()) + 1) return ZEVA_E_SHORT_BUFFER;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return ZEVA_SUCCESS;
}

// The template is defined in this file, so only these two wrapper kinds are compiled for other
// files to call.
template int GetFacialAttribute(const FaceStruct&, TTracker&, const attributes_wrapper<ID_IDENTITY>&, const char*,
                                char*, const int64_t&);
template int GetFacialAttribute(const FaceStruct&, TTracker&, const attributes_wrapper<ID_SEQUENCE>&, const char*,
                                char*, const int64_t&);
