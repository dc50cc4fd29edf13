// libFuzzer target: attribute texts through ZEVA_GetValueConfidence and
// attribute requests through the request grammar. The first byte picks the
// value name's length; the rest is the text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "attributes/attribute_request.h"
#include "zeva.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        ZEVA_Initialize();
        std::atexit([] { ZEVA_Finalize(); });
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;
    const size_t name_len = std::min<size_t>(data[0] % 8, size - 1);
    const std::string name(reinterpret_cast<const char*>(data + 1), name_len);
    const std::string text(reinterpret_cast<const char*>(data + 1 + name_len), size - 1 - name_len);
    float value = 0;
    const int status = ZEVA_GetValueConfidence(text.c_str(), name.c_str(), &value);
    if (status != ZEVA_SUCCESS && status != ZEVA_E_PARSE && status != ZEVA_E_NAME_ABSENT) __builtin_trap();
    std::vector<std::string> names;
    zeva::ParseAttributeRequest(text.c_str(), names);
    return 0;
}
