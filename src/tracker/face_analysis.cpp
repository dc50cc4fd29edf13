/*
 * Analyses one located face into a zero-filled TFaceInfo record. AnalyzeFace first fits the
 * feature points, either once or averaged over jittered runs. When faces are located only every
 * few frames, it replaces the record's position with the one those points imply. It may then drop
 * the face as unstable before anything else runs. A kept face gets its template (with the cropped
 * grey image when face images are kept) and, through AnalyzeAttributes, the requested groups,
 * which pass through the attribute-group read and store functions so that each validity byte shows
 * whether its values were really read.
 */
#include "tracker/face_analysis.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "attributes/attribute_request.h"
#include "tracker/attribute_groups.h"
#include "tracker/face_fit.h"
#include "tracker/frame_settings.h"
#include "tracker/jitter_average.h"
#include "tracker/tracker.h"

// Returns without touching the record when the size can't be read, is not positive, or the grey
// export fails, so hasFaceImage stays 0 in those cases.
void PutFaceImage(ZEVA_ImageHandle cropped, TFaceInfo& record) {
    int w = 0, h = 0;
    if (ZEVA_GetImageWidth(cropped, &w) != ZEVA_SUCCESS || ZEVA_GetImageHeight(cropped, &h) != ZEVA_SUCCESS) return;
    if (w <= 0 || h <= 0) return;
    // One byte per pixel for the GREY8 layout, sized in size_t so that width times height cannot
    // overflow int.
    std::vector<unsigned char> grey(size_t(w) * size_t(h));
    if (ZEVA_SaveImageToBuffer(cropped, grey.data(), ZEVA_LAYOUT_GREY8) != ZEVA_SUCCESS) return;
    record.hasFaceImage = 1;
    record.faceImageMode = ZEVA_LAYOUT_GREY8;
    // faceImage is written at 96 bytes per row. A 120 x 80 crop copies 80 rows of 96 bytes, taking
    // the left 96 of each 120-byte source row.
    const int rows = std::min(h, 96), cols = std::min(w, 96);
    for (int y = 0; y < rows; ++y) std::memcpy(record.faceImage + y * 96, grey.data() + size_t(y) * size_t(w), size_t(cols));
}

namespace {

void compute_template(ZEVA_ImageHandle image, bool keepImage, TFaceInfo& record) {
    int status;
    if (keepImage) {
        // The crop is exported and freed only when the call replaced this starting value with an
        // image.
        const ZEVA_ImageHandle none = 0xFFFFFFFFu;
        ZEVA_ImageHandle cropped = none;
        ZEVA_Features croppedFeatures;
        std::memset(croppedFeatures, 0, sizeof croppedFeatures);
        status = ZEVA_GetFaceTemplateUsingFeatures_GetCropped(image, &record.features, &record.faceTemplate, &cropped,
                                                              &croppedFeatures);
        if (cropped != none) {
            PutFaceImage(cropped, record);
            // The crop's feature points are kept only together with a face image that was actually
            // stored.
            if (record.hasFaceImage) std::memcpy(record.faceImageFeatures, croppedFeatures, sizeof croppedFeatures);
            ZEVA_FreeImage(cropped);
        }
    } else {
        status = ZEVA_GetFaceTemplateUsingFeatures(image, &record.features, &record.faceTemplate);
    }
    // A template that was not computed is no template: it would be learnt
    // and matched as if it were one.
    if (status == ZEVA_SUCCESS) record.templateValid = 1;
    else std::memset(&record.faceTemplate, 0, sizeof record.faceTemplate);
}

}  // namespace

void AnalyzeAttributes(ZEVA_ImageHandle image, int context, bool gender, bool expression, bool age, bool angles,
                       bool liveness, TFaceInfo& record) {
    // liveness stays false in this request, so reading this call's text never touches the liveness
    // group, which only the separate call below fills.
    AttributeRequest classifiers;
    classifiers.gender = gender;
    classifiers.expression = expression;
    classifiers.age = age;
    classifiers.angles = angles;
    FaceAttributeGroups groups;
    if (classifiers.any()) {
        std::vector<std::string> names;
        if (gender) names.push_back("Gender");
        if (expression) names.push_back("Expression");
        if (age) names.push_back("AgeGroups");
        if (angles) names.push_back("Angles");
        zeva::FaceCodes codes;
        std::string text;
        // Angles come from the points alone; the code images only serve
        // the classifiers.
        int status = ZEVA_SUCCESS;
        // A failed code computation keeps its status, so the attribute text is never written and
        // every requested classifier group ends invalid.
        if (gender || expression || age) status = zeva::ComputeFaceCodes(image, record.features, codes);
        if (status == ZEVA_SUCCESS) status = zeva::WriteAttributeText(image, record.features, names, codes, context, text);
        groups = ReadAttributeGroups(classifiers, status, text.c_str());
    }
    if (liveness) {
        AttributeRequest live;
        live.liveness = true;
        std::string text;
        const int status =
            zeva::WriteAttributeText(image, record.features, {"Liveness"}, zeva::FaceCodes{}, context, text);
        // Only the liveness group is taken from this read, which leaves the classifier groups
        // filled above intact.
        groups.liveness = ReadAttributeGroups(live, status, text.c_str()).liveness;
    }
    // This also runs when nothing was requested, in which case every attribute field is rewritten
    // with zero validity.
    StoreAttributeGroups(groups, record);
}

void AnalyzeFace(const TTracker& tracker, const FrameSettings& settings, ZEVA_ImageHandle image,
                 const TFacePosition& located, TFaceInfo& record, int32_t& keep) {
    // Zero-filling first means that every field not set below (points, template, attributes, face
    // image) reads as absent or invalid after an early return.
    std::memset(&record, 0, sizeof record);
    record.facePosition = located;
    keep = 1;
    const FrameSettings& p = settings;
    const int jitter = p.jitter;
    const bool recognize = p.recognizeFaces;
    const bool points = p.detectFacialFeatures;
    const bool gender = p.detectGender;
    const bool expression = p.detectExpression;
    const bool age = p.detectAge;
    const bool angles = p.detectAngles;
    const bool liveness = p.detectLiveness;
    const bool attributes = gender || expression || age || angles || liveness;
    // When nothing beyond location is asked, the function returns with only the located position:
    // keep stays 1 and featureCount stays 0.
    if (!attributes && !recognize && !p.detectEyes && !points && !p.detectColor && !p.detectAsianFeatures) return;

    // Suppression applies only with a positive jitter. Otherwise the deviation is never compared
    // and no face is dropped.
    const bool suppress = p.suppressMisdetectedFaces && jitter > 0;
    const float threshold = p.facialFeatureDeviationThreshold;

    ZEVA_Features features;
    std::memset(features, 0, sizeof features);
    float deviation = 0.0f;
    TFacePosition position = located;
    // Averaging also requires detectFacialFeatures. With it off, a single fit runs even when a
    // jitter is set.
    if (jitter != 0 && points) {
        // j + 1 runs, taken in 64 bits so that the largest j cannot wrap.
        const int64_t runs = std::min<int64_t>(int64_t(jitter) + 1, kMaxJitterRuns);
        watchdog_DetectFacialFeaturesInRegionAverage(image, &position, &features, int(runs), suppress, deviation);
    } else {
        ZEVA_DetectFacialFeaturesInRegion_C(image, &position, &features);
    }
    // featureCount is set to the full point count on both paths, whatever the fit found.
    record.featureCount = ZEVA_FEATURE_POINT_COUNT;
    // Located positions (predicted ones above all) follow the fitted points;
    // a negative schedule predicts like its absolute value, so it refines too.
    if (p.detectFaceOnceEvery != 0) record.facePosition = GridToFacePosition(features);
    std::memcpy(record.features, features, sizeof features);

    // A dropped face still carries its points and refined position, but it gets no template and no
    // attributes.
    if (suppress && deviation > threshold) {
        keep = 0;
        return;
    }
    if (recognize) compute_template(image, p.keepFaceImages, record);
    if (attributes) AnalyzeAttributes(image, tracker.contextID, gender, expression, age, angles, liveness, record);
}
