// The seam between a face's attribute analysis and its tracker record: which
// groups were asked for, what came back, and how that lands in TFaceInfo.
// A group counts (its validity byte is 1) only when every value of it was
// actually obtained, so a failed request never enters a mean or a
// smoothing as zeros.
#pragma once

#include <string>

#include "zeva.h"

// The groups the tracker's "Detect..." switches ask for.
struct AttributeRequest {
    bool gender = false, expression = false, age = false, angles = false, liveness = false;
    bool any() const { return gender || expression || age || angles || liveness; }
};

// One face's results, a validity flag per group.
struct FaceAttributeGroups {
    struct {
        bool valid = false;
        float female = 0.0f;
    } gender;
    struct {
        bool valid = false;
        float smile = 0.0f, eyesOpen = 0.0f;
    } expression;
    struct {
        bool valid = false;
        float groups[8] = {};
    } age;
    struct {
        bool valid = false;
        float roll = 0.0f, pan = 0.0f, tilt = 0.0f;
    } angles;
    struct {
        bool valid = false;
        float value = 0.0f;
    } liveness;
};

// "Gender;Expression;AgeGroups;Angles;Liveness;" for the groups asked for,
// in this order: the request text of the single-image attribute call.
std::string AttributeRequestText(const AttributeRequest& request);

// The groups read out of that call's status and text: nothing when the call
// failed; a group only when it was asked for and all its values were read.
FaceAttributeGroups ReadAttributeGroups(const AttributeRequest& request, int status, const char* text);

// Writes the groups into the record: validity bytes 1 or 0, and the values
// of valid groups (the values of the others are zeroed).
void StoreAttributeGroups(const FaceAttributeGroups& groups, TFaceInfo& record);
