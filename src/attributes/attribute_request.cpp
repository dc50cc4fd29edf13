// ZEVA_DetectFacialAttributeUsingFeatures: the attribute request, from the
// request text to the attribute text.
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "attributes/attribute_classifiers.h"
#include "attributes/attribute_crop.h"
#include "attributes/attribute_request.h"
#include "attributes/attribute_text.h"
#include "attributes/lbp_codes.h"
#include "pool/parallel_for.h"

// The liveness score of a face with the model of the context.
int detect_liveness(ZEVA_ImageHandle image, const ZEVA_Features& features, float* score, int context);

namespace zeva {

namespace {

const char* const kRequestNames[] = {"Age", "Gender", "AgeGroups", "Expression", "Angles", "Liveness"};

bool known_name(const std::string& name) {
    for (const char* n : kRequestNames)
        if (name == n) return true;
    return false;
}

// Frees the crop handle on every path.
struct HandleGuard {
    ZEVA_ImageHandle h = 0;
    bool owned = false;
    ~HandleGuard() {
        if (owned) ZEVA_FreeImage(h);
    }
};

void append_scores(std::string& text, const char* const* names, const float* values, int n, int digits,
                   const char* separator) {
    for (int i = 0; i < n; ++i) {
        if (i) text += separator;
        AppendNamedValue(text, names[i], values[i], digits);
    }
}

bool requested(const std::vector<std::string>& names, const char* a, const char* b = nullptr) {
    for (const std::string& n : names)
        if (n == a || (b && n == b)) return true;
    return false;
}

// The classifier scores of one face: gender, the eight age groups, smile
// and eyes open, each computed only when the request names its group.
struct ClassifierScores {
    float gender = 0.f, smile = 0.f, eyesOpen = 0.f;
    std::array<float, kAgeGroupCount> age{};

    // Each classifier is one index of a loop on the pool: the faces of a
    // tracker frame are analysed at once, and a face's classifiers keep the
    // threads that have no face of their own busy.
    ClassifierScores(const FaceCodes& codes, bool gender, bool age, bool expression) {
        struct Job {
            const signed char* table;
            signed char bias;
            float* score;
        };
        std::vector<Job> jobs;
        if (gender) jobs.push_back({attribute_gender_weights, attribute_gender_weights_w0, &this->gender});
        if (age)
            for (int j = 0; j < kAgeGroupCount; ++j)
                jobs.push_back({attribute_age_weights_list[j], attribute_age_weights_w0, &this->age[size_t(j)]});
        if (expression) {
            jobs.push_back({attribute_smile_weights, attribute_smile_weights_w0, &smile});
            jobs.push_back({attribute_closedeyes_weights, attribute_closedeyes_weights_w0, &eyesOpen});
        }
        struct _TaskRunner_ : mt_Task {
            const FaceCodes& codes;
            const std::vector<Job>& jobs;
            _TaskRunner_(const FaceCodes& c, const std::vector<Job>& j) : codes(c), jobs(j) {}
            void run(int i) override {
                const Job& job = jobs[size_t(i)];
                *job.score = classifyFace_w0(codes.cropPoints, codes.transformers, job.table, job.bias);
            }
        } runner(codes, jobs);
        runner.execute(0, int(jobs.size()));
    }
};

}  // namespace

bool ParseAttributeRequest(const char* request, std::vector<std::string>& names) {
    names.clear();
    // Bytes from 0x80 up are skipped, as the parameter tokenizer skips them.
    std::string text;
    for (const char* p = request; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x80) text += *p;
    splitBy(text, ";", names);
    if (names.empty()) return false;
    for (const std::string& n : names)
        if (!known_name(n)) return false;
    return true;
}

int ComputeFaceCodes(ZEVA_ImageHandle image, const ZEVA_Features& features, FaceCodes& out) {
    // cropFace only reads the image: no copy of it is needed.
    const std::vector<TPoint> points(features, features + kAttributePointCount);
    TFacePosition unused{};
    unsigned crop = 0;
    int rc = cropFace(image, unused, points, 128, crop, out.cropPoints);
    if (rc != ZEVA_SUCCESS) return rc;
    HandleGuard crop_guard{crop, true};
    ByteImageBuf grey;
    rc = grey.FromImage(crop);
    if (rc != ZEVA_SUCCESS) return rc;
    return filterImageByDescription16(grey, attributeGenderFilterDescription, out.transformers);
}

int WriteAttributeText(ZEVA_ImageHandle image, const ZEVA_Features& features, const std::vector<std::string>& names,
                       const FaceCodes& codes, int context, std::string& text) {
    // A name may be repeated, and "Age" and "AgeGroups" share the eight age
    // classifiers: each classifier or network runs once for the request and
    // every entry of it writes the same values.
    const ClassifierScores scores(codes, requested(names, "Gender"), requested(names, "Age", "AgeGroups"),
                                  requested(names, "Expression"));
    std::optional<float> female, liveness;
    std::optional<AgeGroups> groups;
    std::optional<std::array<float, 2>> expression;
    std::optional<std::array<float, 3>> angles;
    text.clear();
    for (const std::string& name : names) {
        if (!text.empty()) text += "; ";
        if (name == "Gender") {
            if (!female) female = FemaleFromScore(scores.gender);
            const char* const n[2] = {"Male", "Female"};
            const float v[2] = {1.f - *female, *female};
            append_scores(text, n, v, 2, 6, "; ");
        } else if (name == "Age" || name == "AgeGroups") {
            if (!groups) {
                groups.emplace();
                for (int j = 0; j < kAgeGroupCount; ++j) groups->p[j] = AgeGroupFromScore(scores.age[size_t(j)]);
            }
            if (name == "Age")
                AppendNamedValue(text, "Age", groups->average(), 3);
            else
                append_scores(text, AgeGroups::NAME, groups->p, kAgeGroupCount, 5, "; ");
        } else if (name == "Expression") {
            if (!expression)
                expression = std::array<float, 2>{SmileFromScore(scores.smile), EyesOpenFromScore(scores.eyesOpen)};
            const char* const n[2] = {"Smile", "EyesOpen"};
            append_scores(text, n, expression->data(), 2, 6, ";");
        } else if (name == "Angles") {
            if (!angles) {
                angles.emplace();
                getFaceAngles(features, (*angles)[0], (*angles)[1], (*angles)[2]);
            }
            const char* const n[3] = {"Roll", "Pan", "Tilt"};
            append_scores(text, n, angles->data(), 3, 3, ";");
        } else if (name == "Liveness") {
            if (!liveness) {
                float score = 0.f;
                const int rc = detect_liveness(image, features, &score, context);
                if (rc != ZEVA_SUCCESS) return rc;
                liveness = score;
            }
            AppendNamedValue(text, "Liveness", *liveness, 6);
        }
    }
    return ZEVA_SUCCESS;
}

}  // namespace zeva
