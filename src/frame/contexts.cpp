#include "frame/unit_hooks.h"

// Contexts are not built yet.
void ReleaseAllContexts() {}
