#include <sstream>

#include "attributes/filter_desc.h"
#include "attributes/liveness_models.h"
#include "frame/export_guard.h"
#include "frame/unit_hooks.h"
#include "zeva.h"

// Attribute detection: the filter description that every classifier reads,
// and the library-wide liveness model.
int zeva::DescribeAttributeFilters() {
    std::istringstream in(kBuiltinFilterDescription);
    return loadFilterDesc(in, attributeGenderFilterDescription);
}

int InitializeAttributeDetection() {
    const int described = zeva::guarded_call([] { return zeva::DescribeAttributeFilters(); });
    const int liveness = zeva::BuildDefaultLivenessModel();
    return described != ZEVA_SUCCESS ? described : liveness;
}
void DestroyDefaultLivenessModel() { zeva::DropDefaultLivenessModel(); }
