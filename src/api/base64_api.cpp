// Exported base64 functions: the library's encoder for host data, and the
// release of its texts.
#include <climits>
#include <cstdlib>

#include "frame/base64.h"
#include "frame/export_guard.h"
#include "zeva.h"

// Rejects a length whose encoded text would exceed INT_MAX before any encoding. A null result from
// base64 is an error only for non-empty input, so a zero length may hand back a null text.
extern "C" ZEVA_API int ZEVA_Base64(const unsigned char* data, int length, char** text) {
    return zeva::exported_call([&] {
        if (!data || !text || length < 0) return ZEVA_E_BAD_ARGUMENT;
        if (base64_text_length(length) > INT_MAX) return ZEVA_E_BAD_ARGUMENT;
        char* encoded = base64(data, length);
        if (length > 0 && !encoded) return ZEVA_E_GENERAL;
        *text = encoded;
        return ZEVA_SUCCESS;
    });
}

// Frees with std::free, then nulls the caller's pointer, so a repeated call frees null.
extern "C" ZEVA_API int ZEVA_FreeBase64Result(void** text) {
    return zeva::exported_call([&] {
        if (!text) return ZEVA_E_BAD_ARGUMENT;
        std::free(*text);
        *text = nullptr;
        return ZEVA_SUCCESS;
    });
}
