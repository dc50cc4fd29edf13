// The resource table: five named data blocks compiled into the library.
// Nothing in the library reads them; the host looks them up by name.
#include <cstdint>
#include <cstring>
#include <atomic>
#include <mutex>

#include "frame/export_guard.h"
#include "frame/unit_hooks.h"
#include "zeva.h"

namespace {

const float kCData[40] = {
#include "resources/cdata.inc"
};
const int32_t kMW[1024] = {
#include "resources/mw.inc"
};
const float kTRRT[1001] = {
#include "resources/trrt.inc"
};
const float kFRRT[1001] = {
#include "resources/frrt.inc"
};

constexpr int kResourceCount = 5;
const char* const ZEVA_resNames[kResourceCount] = {"CDATA", "EYESVM", "MW", "TRRT", "FRRT"};
const char* const ZEVA_resTypes[kResourceCount] = {"unknown 160", "unknown 332172", "unknown 4096", "unknown 4004",
                                                   "unknown 4004"};
// "EYESVM" has a type but no data.
const void* const kResourceData[kResourceCount] = {kCData, nullptr, kMW, kTRRT, kFRRT};

std::atomic<const void**> ZEVA_res{nullptr};
std::once_flag res_once;

int resource_index(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < kResourceCount; ++i)
        if (std::strcmp(name, ZEVA_resNames[i]) == 0) return i;
    return -1;
}

}  // namespace

extern "C" ZEVA_API const void* ZEVA_resInit(void) {
    zeva::release_idle_buffers();
    std::call_once(res_once, [] {
        static const void* table[kResourceCount];
        for (int i = 0; i < kResourceCount; ++i) table[i] = kResourceData[i];
        ZEVA_res.store(table, std::memory_order_release);
    });
    return ZEVA_res.load(std::memory_order_acquire)[kResourceCount - 1];
}

// Before the table is filled every look-up gives null.
extern "C" ZEVA_API const void* ZEVA_resData(const char* name) {
    zeva::release_idle_buffers();
    const int i = resource_index(name);
    if (i < 0) return nullptr;
    const void** table = ZEVA_res.load(std::memory_order_acquire);
    return table ? table[i] : nullptr;
}

extern "C" ZEVA_API const char* ZEVA_resType(const char* name) {
    zeva::release_idle_buffers();
    const int i = resource_index(name);
    return i < 0 ? nullptr : ZEVA_resTypes[i];
}

void FillResourceTable() { (void)ZEVA_resInit(); }
