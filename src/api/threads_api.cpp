/*
 * Sets and reads the thread count of the parallel loops, with each call made through the
 * exported-call wrapper.
 */
#include "frame/export_guard.h"
#include "pool/parallel_for.h"
#include "zeva.h"

extern "C" ZEVA_API int ZEVA_SetNumThreads(unsigned int count) {
    return zeva::exported_call([&] {
        // Counts outside 1 to 1024 are refused before the cast, so a large unsigned value never
        // becomes a negative int.
        if (count < 1 || count > 1024) return ZEVA_E_BAD_ARGUMENT;
        SET_NUM_THREADS(static_cast<int>(count));
        return ZEVA_SUCCESS;
    });
}

extern "C" ZEVA_API int ZEVA_GetNumThreads(int* count) {
    return zeva::exported_call([&] {
        if (!count) return ZEVA_E_BAD_ARGUMENT;
        *count = GET_NUM_THREADS();
        return ZEVA_SUCCESS;
    });
}
