#include "frame/unit_hooks.h"

// The detection layer registry is not built yet.
void InitializeFaceDetectionCNN() {}
void FinalizeFaceDetectionCNN() {}
