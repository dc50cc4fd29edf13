// JPEG decoder from memory, in the mode the first byte picks, followed by
// the EXIF orientation of the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "image/exif_reader.h"
#include "image/ippi_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (size_t(1) << 24)) return 0;
    std::vector<unsigned char> bytes(data, data + size);  // the decoder takes a writable pointer
    const TIppiImageMode modes[3] = {TIM_RGB_8U, TIM_RGBA_8U, TIM_GRAY_8U};
    TIppiImage image(modes[size ? data[size - 1] % 3 : 0]);
    if (image.LoadFromJpegBuffer(bytes.data(), unsigned(bytes.size())) != 0) return 0;
    TIppiImage turned(image.mode);
    ApplyExifOrientation(image, exif_reader::orientation_of(bytes.data(), bytes.size()), turned);
    return 0;
}
