#include "frame/unit_hooks.h"
#include "recognition/recognition_weights.h"

// Runs under the initialisation lock.
void BuildRecognitionLayerMap() { InitializeMatching_CNN(); }
