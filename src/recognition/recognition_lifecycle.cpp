#include "frame/unit_hooks.h"
#include "recognition/recognition_blocked_pass.h"
#include "recognition/recognition_weights.h"
#include "recognition/recognition_winograd.h"

// Runs under the initialisation lock.
void BuildRecognitionLayerMap() { InitializeMatching_CNN(); }

// Under the initialisation lock, with no call running: what the network's
// passes built for the built-in layers goes back to the system.
void ReleaseRecognitionModel() {
    FinalizeMatching_CNN();
    recognition_winograd::release_cached_weights();
    release_packed_weights();
}
