#include <cstdio>
#include <string>

#include "features/feature_model.h"

// Builds the built-in facial-feature model unless a build has run: once
// per process, in the start-up's background work or at the first use of
// the model. Inconsistent tables leave the model unbuilt (the search then
// places every point at the face centre).
void EnsureFeatureModel() {
    if (FeatureModelBuilt()) return;
    std::string error;
    if (!BuildBuiltinFeatureModelOnce(&error))
        std::printf("The built-in facial-feature model cannot be built: %s.\n", error.c_str());
}
