#include <sstream>

#include "attributes/filter_desc.h"
#include "attributes/liveness_models.h"
#include "frame/export_guard.h"
#include "frame/unit_hooks.h"
#include "zeva.h"

// Attribute detection: the filter description that every classifier reads.
// The library-wide liveness model is built at its first use
// (zeva::LibraryLivenessModel); both go at shut-down.
int zeva::DescribeAttributeFilters() {
    std::istringstream in(kBuiltinFilterDescription);
    return loadFilterDesc(in, attributeGenderFilterDescription);
}

int InitializeAttributeDetection() {
    return zeva::guarded_call([] { return zeva::DescribeAttributeFilters(); });
}
void FinalizeAttributeDetection() {
    zeva::DropDefaultLivenessModel();
    std::vector<FilterDesc>().swap(attributeGenderFilterDescription);
}
