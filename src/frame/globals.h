// The frame's global mutexes. They exist only between ZEVA_Initialize and
// ZEVA_Finalize; outside that window the pointers are null.
#pragma once

#include "frame/locks.h"

extern corvaneMutex* corvaneMutex_camlib;
extern corvaneMutex* corvaneMutex_params;
extern corvaneMutex* corvaneMutex_images;
extern corvaneMutex* corvaneMutex_detectedfaceconfidence;
extern corvaneMutex* corvaneMutex_paramHTTPProxy;
extern corvaneMutex* corvaneMutex_paramHandleArbitraryRotations;
extern corvaneMutex* corvaneMutex_paramDetermineFaceRotationAngle;
extern corvaneMutex* corvaneMutex_paramTrimOutOfScreenFaces;
extern corvaneMutex* corvaneMutex_paramTrimFacesWithUncertainFacialFeatures;
extern corvaneMutex* corvaneMutex_paramInternalResizeWidth;
extern corvaneMutex* corvaneMutex_paramThreshold1;
extern corvaneMutex* corvaneMutex_paramThreshold2;
extern corvaneMutex* corvaneMutex_JpegQuality;

// Serialises ZEVA_Initialize and ZEVA_Finalize (both take it as writer).
mt_rwmutex& initialize_mutex();

namespace zeva {
// True between ZEVA_Initialize and ZEVA_Finalize.
bool library_initialized();
}  // namespace zeva
