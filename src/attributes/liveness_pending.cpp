// No liveness model exists yet: there is nothing to create, and every
// operation on a model reports ZEVA_E_MODEL.
#include "attributes/liveness_models.h"
#include "zeva.h"

namespace zeva {

PassiveLivenessModel* CreateContextLivenessModel() { return nullptr; }
void DestroyLivenessModel(PassiveLivenessModel*) {}
PassiveLivenessModel* LibraryLivenessModel() { return nullptr; }
const unsigned long long* BuiltinLivenessWords(size_t& count) {
    count = 0;
    return nullptr;
}
int ReloadLivenessModel(PassiveLivenessModel*, buffer<unsigned long long>&) { return ZEVA_E_MODEL; }
int SetLivenessDelegate(PassiveLivenessModel*, int) { return ZEVA_E_MODEL; }

}  // namespace zeva

// No liveness model runs yet: every liveness request reports ZEVA_E_MODEL.
int detect_liveness(ZEVA_ImageHandle, const ZEVA_Features&, float*, int) { return ZEVA_E_MODEL; }
