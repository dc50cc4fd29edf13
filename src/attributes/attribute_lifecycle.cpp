#include "attributes/liveness_models.h"
#include "frame/unit_hooks.h"

// Attribute detection: the library-wide liveness model. (The attribute
// classifiers have nothing to set up yet.)
int InitializeAttributeDetection() { return zeva::BuildDefaultLivenessModel(); }
void DestroyDefaultLivenessModel() { zeva::DropDefaultLivenessModel(); }
