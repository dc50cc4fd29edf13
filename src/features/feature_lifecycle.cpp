#include <cstdio>
#include <string>

#include "features/feature_model.h"
#include "frame/unit_hooks.h"

// Builds the built-in facial-feature model. Runs once per process, inside
// ZEVA_Initialize under the initialisation lock. Inconsistent tables leave
// the model unbuilt (the search then places every point at the face centre)
// and initialisation goes on.
void BuildFeatureCascade() {
    std::string error;
    if (!BuildBuiltinFeatureModel(&error))
        std::printf("The built-in facial-feature model cannot be built: %s.\n", error.c_str());
}
