// Attribute results of an analysed face into its tracker record.
#include "tracker/attribute_groups.h"

#include <cstring>

// Appends one ";"-terminated name for each requested group in a fixed order. A request for gender
// and angles gives "Gender;Angles;", and a request with nothing asked gives an empty string.
std::string AttributeRequestText(const AttributeRequest& request) {
    std::string text;
    if (request.gender) text += "Gender;";
    if (request.expression) text += "Expression;";
    if (request.age) text += "AgeGroups;";
    if (request.angles) text += "Angles;";
    if (request.liveness) text += "Liveness;";
    return text;
}

namespace {

// Reads every named value; false as soon as one is missing or malformed.
bool read_all(const char* text, const char* const* names, float* const* out, int n) {
    // Stops at the first name whose read fails. Values already read for earlier names stay in
    // their slots, and the caller discards them by resetting the whole group.
    for (int i = 0; i < n; ++i)
        if (ZEVA_GetValueConfidence(text, names[i], out[i]) != ZEVA_SUCCESS) return false;
    return true;
}

}  // namespace

FaceAttributeGroups ReadAttributeGroups(const AttributeRequest& request, int status, const char* text) {
    FaceAttributeGroups g;
    // A failed call or a null text returns every group invalid with zero values, whatever was
    // requested.
    if (status != ZEVA_SUCCESS || !text) return g;
    if (request.gender) {
        const char* names[] = {"Female"};
        float* out[] = {&g.gender.female};
        g.gender.valid = read_all(text, names, out, 1);
    }
    if (request.expression) {
        const char* names[] = {"Smile", "EyesOpen"};
        float* out[] = {&g.expression.smile, &g.expression.eyesOpen};
        g.expression.valid = read_all(text, names, out, 2);
    }
    if (request.age) {
        // The eight names match groups[0..7] by index, so reordering either list moves values into
        // the wrong age slot.
        const char* names[] = {"0-2", "4-6", "8-13", "15-20", "25-32", "38-43", "48-53", "60-"};
        float* out[8];
        for (int i = 0; i < 8; ++i) out[i] = &g.age.groups[i];
        g.age.valid = read_all(text, names, out, 8);
    }
    if (request.angles) {
        const char* names[] = {"Roll", "Pan", "Tilt"};
        float* out[] = {&g.angles.roll, &g.angles.pan, &g.angles.tilt};
        g.angles.valid = read_all(text, names, out, 3);
    }
    if (request.liveness) {
        const char* names[] = {"Liveness"};
        float* out[] = {&g.liveness.value};
        g.liveness.valid = read_all(text, names, out, 1);
    }
    // Values of a group that did not come back whole are not kept.
    if (!g.gender.valid) g.gender = {};
    if (!g.expression.valid) g.expression = {};
    if (!g.age.valid) g.age = {};
    if (!g.angles.valid) g.angles = {};
    if (!g.liveness.valid) g.liveness = {};
    return g;
}

// Every attribute field of the record is overwritten, each from its group when that group is valid
// and zero otherwise, so earlier contents of these fields never survive.
void StoreAttributeGroups(const FaceAttributeGroups& g, TFaceInfo& r) {
    r.genderValid = g.gender.valid ? 1 : 0;
    r.female = g.gender.valid ? g.gender.female : 0.0f;
    r.expressionValid = g.expression.valid ? 1 : 0;
    r.smile = g.expression.valid ? g.expression.smile : 0.0f;
    r.eyesOpen = g.expression.valid ? g.expression.eyesOpen : 0.0f;
    r.ageValid = g.age.valid ? 1 : 0;
    // All eight age slots are written together, and all are zeroed when the age group is invalid.
    for (int i = 0; i < 8; ++i) r.ageGroups[i] = g.age.valid ? g.age.groups[i] : 0.0f;
    r.anglesValid = g.angles.valid ? 1 : 0;
    r.roll = g.angles.valid ? g.angles.roll : 0.0f;
    r.pan = g.angles.valid ? g.angles.pan : 0.0f;
    r.tilt = g.angles.valid ? g.angles.tilt : 0.0f;
    r.livenessValid = g.liveness.valid ? 1 : 0;
    r.liveness = g.liveness.valid ? g.liveness.value : 0.0f;
}
