// PNG decoder from memory, in the mode the last byte picks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "image/ippi_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 24)) return 0;
    std::vector<unsigned char> bytes(data, data + size);
    const TIppiImageMode modes[3] = {TIM_RGB_8U, TIM_RGBA_8U, TIM_GRAY_8U};
    TIppiImage image(modes[size ? data[size - 1] % 3 : 0]);
    image.LoadFromPngBuffer(bytes.data(), unsigned(bytes.size()));
    return 0;
}
