// Shared set-up of the image-reader fuzz targets: a small decode limit keeps
// every input's memory well inside the fuzzer's budget.
#pragma once

#include "image/decode_limits.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zeva::set_decode_byte_limit(int64_t(16) << 20);
    return 0;
}
