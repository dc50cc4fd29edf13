#include "frame/unit_hooks.h"

// The facial-feature cascade is not built yet.
void BuildFeatureCascade() {}
