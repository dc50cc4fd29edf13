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
#include "tracker/similarity_cache.h"
#include "tracker/tracker.h"
#include "zeva.h"

namespace {

// The 49 defaults in the order they are applied; "" marks the value that
// depends on the thread count.
const char* const kDefaults[][2] = {
    {"HandleArbitraryRotations", "false"},
    {"DetermineFaceRotationAngle", "false"},
    {"InternalResizeWidth", "256"},
    {"FaceDetectionThreshold", "5"},
    {"RecognizeFaces", "true"},
    {"ContinuousVideoFeed", "true"},
    {"RecognitionPrecision", "1"},
    {"DetectEyes", "false"},
    {"DetectFacialFeatures", "false"},
    {"SmoothFacialFeatures", "true"},
    {"FacialFeatureSmoothingSpatial", "0.5"},
    {"FacialFeatureSmoothingTemporal", "250"},
    {"FacialFeatureJitterSuppression", ""},
    {"DetectGender", "false"},
    {"DetectAge", "false"},
    {"DetectColor", "false"},
    {"DetectAsianFeatures", "false"},
    {"DetectExpression", "false"},
    {"DetectAngles", "false"},
    {"DetectActions", "false"},
    {"DetectLiveness", "false"},
    {"SmoothAttributeExpressionSmile", "true"},
    {"AttributeExpressionSmileSmoothingSpatial", "0.5"},
    {"AttributeExpressionSmileSmoothingTemporal", "15"},
    {"SmoothAttributeExpressionEyesOpen", "true"},
    {"AttributeExpressionEyesOpenSmoothingSpatial", "0.1"},
    {"AttributeExpressionEyesOpenSmoothingTemporal", "10"},
    {"SmoothAttributeAge", "true"},
    {"SmoothAttributeLiveness", "true"},
    {"AttributeLivenessSmoothingAlpha", "1"},
    {"LivenessFramesCount", "15"},
    {"AttributeAgeSmoothingSpatial", "1.0"},
    {"AttributeAgeSmoothingTemporal", "100"},
    {"DetectFaceOnceEvery", "0"},
    {"PrevFrameCount", "50"},
    {"Learning", "true"},
    {"MemoryLimit", "2150"},
    {"Threshold", "0.992"},
    {"Threshold2", "0.998"},
    {"ThresholdFeed", "0.97"},
    {"FaceTrackingDistance", "0.5"},
    {"PurgeIDReassignment", "true"},
    {"DistinctIDsWithinFrame", "true"},
    {"KeepFaceImages", "true"},
    {"SuppressMisdetectedFaces", "false"},
    {"FacialFeatureDeviationThreshold", "0.12"},
    {"TrimOutOfScreenFaces", "true"},
    {"TrimFacesWithUncertainFacialFeatures", "true"},
    {"FaceDetectionModel", "default"},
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
        text += pair[0];
        text += " = ";
        text += pair[1][0] ? pair[1] : std::to_string(JitterSuppressionForThreads(threads));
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
        const int status = setTrackerParameter(name, value);
        if (status != ZEVA_SUCCESS) {
            *errorPosition = position;
            return status;
        }
    }
}
