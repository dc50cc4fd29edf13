// Tracker parameters: the defaults, the acting names and the
// multiple-parameter text.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "attributes/liveness_models.h"
#include "detection/layers_holder.h"
#include "frame/param_text.h"
#include "frame/parameters.h"
#include "tracker/parameter_values.h"
#include "tracker/similarity_cache.h"
#include "tracker/tracker.h"
#include "zeva.h"

namespace {

// The 49 defaults in the order they are applied, with the type their
// readers ask for ("DetectActions" is read by nothing; the last three act
// and check their own values); "" marks the value that depends on the
// thread count.
struct Default {
    const char* name;
    const char* text;
    ParameterType type;
};
const Default kDefaults[] = {
    {"HandleArbitraryRotations", "false", ParameterType::kBool},
    {"DetermineFaceRotationAngle", "false", ParameterType::kBool},
    {"InternalResizeWidth", "256", ParameterType::kInt},
    {"FaceDetectionThreshold", "5", ParameterType::kInt},
    {"RecognizeFaces", "true", ParameterType::kBool},
    {"ContinuousVideoFeed", "true", ParameterType::kBool},
    {"RecognitionPrecision", "1", ParameterType::kInt},
    {"DetectEyes", "false", ParameterType::kBool},
    {"DetectFacialFeatures", "false", ParameterType::kBool},
    {"SmoothFacialFeatures", "true", ParameterType::kBool},
    {"FacialFeatureSmoothingSpatial", "0.5", ParameterType::kFloat},
    {"FacialFeatureSmoothingTemporal", "250", ParameterType::kFloat},
    {"FacialFeatureJitterSuppression", "", ParameterType::kInt},
    {"DetectGender", "false", ParameterType::kBool},
    {"DetectAge", "false", ParameterType::kBool},
    {"DetectColor", "false", ParameterType::kBool},
    {"DetectAsianFeatures", "false", ParameterType::kBool},
    {"DetectExpression", "false", ParameterType::kBool},
    {"DetectAngles", "false", ParameterType::kBool},
    {"DetectActions", "false", ParameterType::kText},
    {"DetectLiveness", "false", ParameterType::kBool},
    {"SmoothAttributeExpressionSmile", "true", ParameterType::kBool},
    {"AttributeExpressionSmileSmoothingSpatial", "0.5", ParameterType::kFloat},
    {"AttributeExpressionSmileSmoothingTemporal", "15", ParameterType::kFloat},
    {"SmoothAttributeExpressionEyesOpen", "true", ParameterType::kBool},
    {"AttributeExpressionEyesOpenSmoothingSpatial", "0.1", ParameterType::kFloat},
    {"AttributeExpressionEyesOpenSmoothingTemporal", "10", ParameterType::kFloat},
    {"SmoothAttributeAge", "true", ParameterType::kBool},
    {"SmoothAttributeLiveness", "true", ParameterType::kBool},
    {"AttributeLivenessSmoothingAlpha", "1", ParameterType::kFloat},
    {"LivenessFramesCount", "15", ParameterType::kInt},
    {"AttributeAgeSmoothingSpatial", "1.0", ParameterType::kFloat},
    {"AttributeAgeSmoothingTemporal", "100", ParameterType::kFloat},
    {"DetectFaceOnceEvery", "0", ParameterType::kInt},
    {"PrevFrameCount", "50", ParameterType::kInt},
    {"Learning", "true", ParameterType::kBool},
    {"MemoryLimit", "2150", ParameterType::kInt},
    {"Threshold", "0.992", ParameterType::kFloat},
    {"Threshold2", "0.998", ParameterType::kFloat},
    {"ThresholdFeed", "0.97", ParameterType::kFloat},
    {"FaceTrackingDistance", "0.5", ParameterType::kFloat},
    {"PurgeIDReassignment", "true", ParameterType::kBool},
    {"DistinctIDsWithinFrame", "true", ParameterType::kBool},
    {"KeepFaceImages", "true", ParameterType::kBool},
    {"SuppressMisdetectedFaces", "false", ParameterType::kBool},
    {"FacialFeatureDeviationThreshold", "0.12", ParameterType::kFloat},
    {"TrimOutOfScreenFaces", "true", ParameterType::kText},
    {"TrimFacesWithUncertainFacialFeatures", "true", ParameterType::kText},
    {"FaceDetectionModel", "default", ParameterType::kText},
};
static_assert(sizeof kDefaults / sizeof kDefaults[0] == 49, "49 tracker defaults");

// Runs fn on the tracker's context under the context table's mutex;
// ZEVA_E_GENERAL when the context is gone.
template <class F>
int with_tracker_context(int contextID, F&& fn) {
    int status = ZEVA_E_GENERAL;
    if (!WithContext(contextID, [&](TParamsEntry& e) { status = fn(e); })) return ZEVA_E_GENERAL;
    return status;
}

// The type the readers of a parameter ask for; names outside the table are
// texts.
ParameterType type_of(const std::string& name) {
    for (const Default& d : kDefaults)
        if (name == d.name) return d.type;
    return ParameterType::kText;
}

}  // namespace

int JitterSuppressionForThreads(int n) {
    if (n < 2) return 0;
    if (n == 2) return 1;
    if (n == 3) return 2;
    if (n <= 8) return 3;
    if (n <= 41) return n / 2 - 1;
    return 19;
}

std::string DefaultTrackerParameterText(int threads) {
    std::string text;
    for (const auto& pair : kDefaults) {
        if (!text.empty()) text += "; ";
        text += pair.name;
        text += " = ";
        text += pair.text[0] ? pair.text : std::to_string(JitterSuppressionForThreads(threads));
    }
    return text;
}

std::vector<int64_t> parseList(const std::string& text) {
    std::vector<int64_t> values;
    const char* p = text.c_str();
    for (;;) {
        char* end = nullptr;
        errno = 0;
        const long long value = std::strtoll(p, &end, 10);
        if (end == p || errno == ERANGE) break;
        values.push_back(value);
        const char* comma = std::strchr(end, ',');
        if (!comma) break;
        p = comma + 1;
    }
    return values;
}

int TTracker::setTrackerParameter(const std::string& name, const std::string& value) {
    if (name == "DeleteCameras") {
        const std::vector<int64_t> list = parseList(value);
        if (list.empty()) return ZEVA_SUCCESS;
        auto_rwlocker lock(mtxCameras, auto_rwlocker::writer);
        for (int64_t index : list) cameras.erase(index);
        return ZEVA_SUCCESS;
    }
    if (name == "VideoFeedDiscontinuity") {
        // Each listed camera that exists is cleared; no camera is created.
        const std::vector<int64_t> list = parseList(value);
        auto_rwlocker lock(mtxCameras, auto_rwlocker::writer);
        for (int64_t index : list) {
            auto it = cameras.find(index);
            if (it != cameras.end() && it->second) it->second->clear();
        }
        return ZEVA_SUCCESS;
    }

    // A typed parameter takes only a whole value of its type: a text its
    // reader would take only in part ("0,99" as 0) or not at all ("abc",
    // "nan", "1e999") is refused and the stored text stays as it was.
    if (!IsValueOfType(type_of(name), value)) return ZEVA_E_PARSE;
    params.set(name, value);
    if (name == "LoadSimilarityCache") return LoadSimilarityCache(value.c_str());
    if (name == "LivenessModel")
        return with_tracker_context(contextID,
                                    [&](TParamsEntry& e) { return LoadModelFromFile(value.c_str(), e.liveness); });
    if (name == "FaceDetectionModel")
        return with_tracker_context(contextID,
                                    [&](TParamsEntry& e) { return LoadWeightsFromFile(value.c_str(), *e.holder); });
    const bool trimOut = name == "TrimOutOfScreenFaces";
    if (trimOut || name == "TrimFacesWithUncertainFacialFeatures") {
        return with_tracker_context(contextID, [&](TParamsEntry& e) {
            bool flag = false;
            if (!str_to_bool(value.c_str(), flag)) return ZEVA_E_BAD_ARGUMENT;
            (trimOut ? e.TrimOutOfScreenFaces : e.TrimFacesWithUncertainFacialFeatures) = flag;
            return ZEVA_SUCCESS;
        });
    }
    return ZEVA_SUCCESS;
}

int TTracker::setTrackerMultipleParameters(const std::string& text, int* errorPosition) {
    if (!errorPosition) return ZEVA_E_BAD_ARGUMENT;
    int position = 0, tokenStart = 0;
    auto fail = [&](int at) {
        *errorPosition = at;
        return ZEVA_E_PARSE;
    };
    for (;;) {
        const std::string name = GetToken(text, position, tokenStart);
        if (name.empty()) {
            // An empty token short of the end is a character outside the
            // word set: the text is rejected there.
            return size_t(position) < text.size() ? fail(position) : ZEVA_SUCCESS;
        }
        if (name == ";") return fail(tokenStart);
        if (GetToken(text, position, tokenStart) != "=") return fail(tokenStart);
        const std::string value = GetToken(text, position, tokenStart);
        if (value.empty() || value == ";") return fail(tokenStart);
        const std::string end = GetToken(text, position, tokenStart);
        if (!end.empty() && end != ";") return fail(tokenStart);
        // A character outside the word set right behind the value ("0,99")
        // would cut the value short: the pair is refused there, unapplied.
        if (end.empty() && size_t(position) < text.size()) return fail(position);
        const int status = setTrackerParameter(name, value);
        if (status != ZEVA_SUCCESS) {
            *errorPosition = position;
            return status;
        }
    }
}
