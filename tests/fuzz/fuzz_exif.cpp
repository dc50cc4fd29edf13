// EXIF reader: the bytes as JPEG data (marker walk, APP1 block, IFDs), and
// as a bare APP1 payload.
#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "image/exif_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    exif_reader::tags list;
    list.add<exif_reader::number_tag<unsigned short>>(0x0112);
    list.add<exif_reader::number_tag<unsigned int>>(0x0100);
    const unsigned long length = static_cast<unsigned long>(size);
    exif_reader::read_exif(data, length, list);
    exif_reader::orientation_of(data, size);

    exif_reader::reader block;
    block.base = block.cursor = data;
    block.end = data + size;
    exif_reader::tags payloadTags;
    payloadTags.add<exif_reader::number_tag<unsigned short>>(0x0112);
    exif_reader::read_exif(block, payloadTags);
    return 0;
}
