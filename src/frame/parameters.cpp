// The library-wide parameters: set at load, never reset (not even by
// ZEVA_Finalize); each behind its own mutex, created by ZEVA_Initialize.
#include "frame/parameters.h"

namespace {

// These starting values are the same as a new TParamsEntry's fields.
bool paramHandleArbitraryRotations = true;
bool paramDetermineFaceRotationAngle = true;
bool paramTrimOutOfScreenFaces = true;
bool paramTrimFacesWithUncertainFacialFeatures = true;
int32_t paramInternalResizeWidth = 384;
int32_t paramThreshold1 = 4;
int32_t paramThreshold2 = 5;
int32_t JpegQuality = 90;

// The returned copy is taken while the parameter's own lock is held.
template <class T>
T locked_get(corvaneMutex* m, const T& value) {
    corvaneMutex::scoped_lock lock(m);
    return value;
}

// The value is passed by copy and written under the same lock as locked_get, so a reader sees
// either the old value or the new one whole.
template <class T>
void locked_set(corvaneMutex* m, T& target, T value) {
    corvaneMutex::scoped_lock lock(m);
    target = value;
}

}  // namespace

// Each expansion defines the getter and setter declared in parameters.h for one parameter. Each
// locks only that parameter's mutex, so reading one never waits on another.
#define ZEVA_PARAMETER_ACCESSORS(type, getter, setter, global, mutex)            \
    type getter() { return locked_get(mutex, global); }                         \
    void setter(type value) { locked_set(mutex, global, value); }

ZEVA_PARAMETER_ACCESSORS(bool, get_paramHandleArbitraryRotations, set_paramHandleArbitraryRotations,
                         paramHandleArbitraryRotations, corvaneMutex_paramHandleArbitraryRotations)
ZEVA_PARAMETER_ACCESSORS(bool, get_paramDetermineFaceRotationAngle, set_paramDetermineFaceRotationAngle,
                         paramDetermineFaceRotationAngle, corvaneMutex_paramDetermineFaceRotationAngle)
ZEVA_PARAMETER_ACCESSORS(bool, get_paramTrimOutOfScreenFaces, set_paramTrimOutOfScreenFaces,
                         paramTrimOutOfScreenFaces, corvaneMutex_paramTrimOutOfScreenFaces)
ZEVA_PARAMETER_ACCESSORS(bool, get_paramTrimFacesWithUncertainFacialFeatures,
                         set_paramTrimFacesWithUncertainFacialFeatures, paramTrimFacesWithUncertainFacialFeatures,
                         corvaneMutex_paramTrimFacesWithUncertainFacialFeatures)
ZEVA_PARAMETER_ACCESSORS(int32_t, get_paramInternalResizeWidth, set_paramInternalResizeWidth,
                         paramInternalResizeWidth, corvaneMutex_paramInternalResizeWidth)
ZEVA_PARAMETER_ACCESSORS(int32_t, get_paramThreshold1, set_paramThreshold1, paramThreshold1,
                         corvaneMutex_paramThreshold1)
ZEVA_PARAMETER_ACCESSORS(int32_t, get_paramThreshold2, set_paramThreshold2, paramThreshold2,
                         corvaneMutex_paramThreshold2)
ZEVA_PARAMETER_ACCESSORS(int32_t, get_JpegQuality, set_JpegQuality, JpegQuality, corvaneMutex_JpegQuality)
#undef ZEVA_PARAMETER_ACCESSORS

int GetJpegQualityForContext(int contextId) {
    // Context 0 reads the library-wide value under its own mutex, not under corvaneMutex_params.
    if (contextId == 0) return get_JpegQuality();
    // An identifier that names no context saves with the default quality,
    // not the library-wide one.
    int quality = kDefaultJpegQuality;
    // The field is copied while WithContext holds corvaneMutex_params, the lock that guards every
    // context field.
    WithContext(contextId, [&](TParamsEntry& e) { quality = e.JpegQuality; });
    return quality;
}
