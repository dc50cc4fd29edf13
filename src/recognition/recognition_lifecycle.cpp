#include "frame/unit_hooks.h"

// The recognition network is not built yet.
void BuildRecognitionLayerMap() {}
