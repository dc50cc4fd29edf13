#include "frame/unit_hooks.h"

// Attribute detection and the liveness model are not built yet.
int InitializeAttributeDetection() { return 0; }
void DestroyDefaultLivenessModel() {}
