#include "frame/export_guard.h"
#include "zeva.h"
#include "zeva_revision.h"

// Revision of the TensorFlow Lite sources in use; the library does not
// carry the runner yet, so the field is all zeros.
#define ZEVA_TFLITE_REVISION "0000000000000000000000000000000000000000"

namespace {
// Hosts may parse this text: keep its form.
const char kVersionText[] = "ZEVA: master, " ZEVA_SOURCE_REVISION
                            ", NO_TAG;TENSORFLOW: HEAD, " ZEVA_TFLITE_REVISION ", v2.13.1";
}  // namespace

// Works whether or not the library is initialised.
extern "C" ZEVA_API int ZEVA_GetVersionInfo(const char** versionText) {
    if (!versionText) return ZEVA_E_BAD_ARGUMENT;
    *versionText = kVersionText;
    return ZEVA_SUCCESS;
}
