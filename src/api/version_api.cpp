#include "frame/export_guard.h"
#include "zeva.h"
#include "zeva_revision.h"

// The TensorFlow Lite field names the library's own runner (src/tflite)
// by the last revision that changed it; the interface version it follows
// stays the one the text has always given.
#define ZEVA_TFLITE_REVISION ZEVA_TFLITE_RUNNER_REVISION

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
