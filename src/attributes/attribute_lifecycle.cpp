#include <sstream>

#include "attributes/filter_desc.h"
#include "attributes/liveness_models.h"
#include "frame/export_guard.h"
#include "frame/unit_hooks.h"
#include "zeva.h"

// Attribute detection: the filter description that every classifier reads.
// The library-wide liveness model is built at its first use
// (zeva::LibraryLivenessModel) and dropped at shut-down.
int InitializeAttributeDetection() { return ZEVA_InitializeAttributeDetection(); }
void DestroyDefaultLivenessModel() { zeva::DropDefaultLivenessModel(); }

extern "C" ZEVA_API int ZEVA_InitializeAttributeDetection(void) {
    // Runs inside ZEVA_Initialize, before the library counts as initialised.
    return zeva::guarded_call([] {
        std::istringstream in(kBuiltinFilterDescription);
        return loadFilterDesc(in, attributeGenderFilterDescription);
    });
}
