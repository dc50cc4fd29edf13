// libFuzzer target: parameter texts through ZEVA_SetParameters_C, library-wide
// and for a context.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "frame/param_text.h"
#include "zeva.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The context is created once per process, after ZEVA_Initialize, and its id is reused for
    // every later input.
    static int context = [] {
        ZEVA_Initialize();
        std::atexit([] { ZEVA_Finalize(); });  // releases the context
        int id = 0;
        ZEVA_CreateContext_ID(&id);
        return id;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    int position = -1;
    // Odd-sized inputs set the parameters of that context; even-sized ones pass 0, for
    // library-wide parameters.
    const int status = ZEVA_SetParameters_C(text.c_str(), &position, size % 2 ? context : 0);
    // On failure, the reported position must lie between 0 and the text's length.
    if (status != ZEVA_SUCCESS && (position < 0 || size_t(position) > text.size())) __builtin_trap();
    int pos = 0, start = 0;
    // Reads at most 64 tokens and stops at the first empty one.
    for (int i = 0; i < 64 && !GetToken(text, pos, start).empty(); ++i) {
    }
    return 0;
}
