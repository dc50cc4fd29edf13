// BMP reader: the bytes as a file, read into a bitmap and bridged into an
// image of each 8-bit mode.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "fuzz_common.h"
#include "image/bmp.h"
#include "image/ippi_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!file) return 0;
    BMP bmp;
    const bool read = bmp.ReadFromStream(file);
    std::fclose(file);
    if (!read) return 0;
    for (TIppiImageMode mode : {TIM_RGB_8U, TIM_RGBA_8U, TIM_GRAY_8U}) {
        TIppiImage image(mode);
        image.LoadFromBitmap(bmp);
    }
    return 0;
}
