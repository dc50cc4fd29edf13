// The facial-feature tables embedded into the library at build time
// (data/feature_trees.bin and data/feature_weights.bin). A build without
// them embeds empty files.
#include "features/feature_model.h"
#include "frame/embedded_data.h"

ZEVA_EMBEDDED(zeva_feature_trees);
ZEVA_EMBEDDED(zeva_feature_weights);

BuiltinFeatureTables GetBuiltinFeatureTables() {
    const zeva::EmbeddedBytes trees = zeva::embedded_bytes(zeva_feature_trees, zeva_feature_trees_end);
    const zeva::EmbeddedBytes weights = zeva::embedded_bytes(zeva_feature_weights, zeva_feature_weights_end);
    return BuiltinFeatureTables{trees.data, trees.size, weights.data, weights.size};
}
