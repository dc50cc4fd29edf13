#include <sstream>

#include "attributes/filter_desc.h"
#include "attributes/liveness_models.h"
#include "frame/export_guard.h"
#include "frame/unit_hooks.h"
#include "zeva.h"

// Attribute detection: the filter description that every classifier reads.
// The library-wide liveness model is built at its first use
// (zeva::LibraryLivenessModel) and dropped at shut-down.
int zeva::DescribeAttributeFilters() {
    std::istringstream in(kBuiltinFilterDescription);
    return loadFilterDesc(in, attributeGenderFilterDescription);
}

int InitializeAttributeDetection() {
    return zeva::guarded_call([] { return zeva::DescribeAttributeFilters(); });
}
void DestroyDefaultLivenessModel() { zeva::DropDefaultLivenessModel(); }
