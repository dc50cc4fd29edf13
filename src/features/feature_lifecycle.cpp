#include <cstdio>
#include <mutex>
#include <string>

#include "features/feature_model.h"
#include "frame/unit_hooks.h"

// Builds the built-in facial-feature model. Runs once per process, at the
// first use of the model (EnsureFeatureModel). Inconsistent tables leave the
// model unbuilt (the search then places every point at the face centre).
void BuildFeatureCascade() {
    std::string error;
    if (!BuildBuiltinFeatureModel(&error))
        std::printf("The built-in facial-feature model cannot be built: %s.\n", error.c_str());
}

void EnsureFeatureModel() {
    if (FeatureModelBuilt()) return;
    static std::mutex building;
    std::lock_guard<std::mutex> lock(building);
    if (!FeatureModelBuilt()) BuildFeatureCascade();
}
