#include "frame/unit_hooks.h"

// The imaging layer chooses its vector paths per call from the processor's
// features, so there is nothing to prepare here.
void imaging_initialize() {}
