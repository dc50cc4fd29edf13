// Library-wide parameters (context 0), the contexts, and the accessors the
// rest of the library reads them through.
//
// Locks: each library-wide parameter has its own mutex, held for one read
// or write. corvaneMutex_params guards the context table and every context
// field; it is taken before the detection models' mutex and before a
// liveness model's own lock, never after them.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/globals.h"

// The models a context owns; their own subsystems define them.
struct layers_holder;
class PassiveLivenessModel;

// ---------------------------------------------------------------- library-wide values
// Each getter and setter takes the parameter's mutex for the one access and
// does no validation. The values persist for the life of the process.
bool get_paramHandleArbitraryRotations();
void set_paramHandleArbitraryRotations(bool value);
bool get_paramDetermineFaceRotationAngle();
void set_paramDetermineFaceRotationAngle(bool value);
bool get_paramTrimOutOfScreenFaces();
void set_paramTrimOutOfScreenFaces(bool value);
bool get_paramTrimFacesWithUncertainFacialFeatures();
void set_paramTrimFacesWithUncertainFacialFeatures(bool value);
int32_t get_paramInternalResizeWidth();
void set_paramInternalResizeWidth(int32_t value);
int32_t get_paramThreshold1();
void set_paramThreshold1(int32_t value);
int32_t get_paramThreshold2();
void set_paramThreshold2(int32_t value);
constexpr int32_t kDefaultJpegQuality = 90;
int32_t get_JpegQuality();
void set_JpegQuality(int32_t value);

// ---------------------------------------------------------------- contexts
// One context. Owns its holder, its liveness model and the user field.
struct TParamsEntry {
    bool HandleArbitraryRotations = true;
    bool DetermineFaceRotationAngle = true;
    bool TrimOutOfScreenFaces = true;
    bool TrimFacesWithUncertainFacialFeatures = true;
    int32_t InternalResizeWidth = 384;
    int32_t Threshold1 = 4;
    int32_t Threshold2 = 5;
    int32_t JpegQuality = kDefaultJpegQuality;
    layers_holder* holder = nullptr;
    PassiveLivenessModel* liveness = nullptr;
    void* userField = nullptr;
};

// The context table; identifier k names slot k - 1. Guarded by
// corvaneMutex_params.
extern std::vector<TParamsEntry*>& Params;

// The context of an identifier, or null (0 or less, beyond the table,
// freed). GetParamsByID takes corvaneMutex_params for the look-up only;
// callers that already hold it use GetParamsByIDUnsafe (the mutex is not
// recursive).
TParamsEntry* GetParamsByID(int id);
TParamsEntry* GetParamsByIDUnsafe(int id);

// Runs fn(TParamsEntry&) on context `id` while holding corvaneMutex_params.
// Returns false, without calling fn, when `id` names no context.
template <class F>
bool WithContext(int id, F&& fn) {
    corvaneMutex::scoped_lock lock(corvaneMutex_params);
    TParamsEntry* entry = GetParamsByIDUnsafe(id);
    if (!entry) return false;
    fn(*entry);
    return true;
}

// JPEG quality for saving: the library-wide one for context 0, the
// context's own, or 90 for an identifier that names no context.
int GetJpegQualityForContext(int contextId);
