/*
 * Reads chosen EXIF tags from JPEG bytes: find_app1 walks the markers to the first APP1 segment,
 * and read_exif checks its headers, sets the byte order and offset base, then fills the caller's
 * tags from IFD0 and from the Exif and GPS IFDs its pointer tags lead to. ApplyExifOrientation
 * then mirrors a picture in place or turns it into a second image.
 */
#include "image/exif_reader.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "image/ippi_image.h"
#include "image/regular_file.h"
#include "zeva.h"

namespace exif_reader {

namespace {
constexpr unsigned short kExifIfdTag = 0x8769;
constexpr unsigned short kGpsIfdTag = 0x8825;
constexpr unsigned short kOrientationTag = 0x0112;
}  // namespace

// Indexed by an entry's type field; types 11 and above, like any type whose size here is 0, are
// read from the entry's inline 4 bytes.
const uint64_t reader::format_size[11] = {0, 1, 1, 2, 4, 8, 0, 1, 0, 4, 8};

tags::~tags() {
    for (tag* t : list) delete t;
}

tag* tags::find(unsigned short number) const {
    for (tag* t : list)
        if (t->number == number) return t;
    return nullptr;
}

uint16_t reader::read16() {
    if (left() < 2) {
        cursor = end;
        return 0;
    }
    const uint16_t v = littleEndian ? uint16_t(cursor[0] | (cursor[1] << 8)) : uint16_t((cursor[0] << 8) | cursor[1]);
    cursor += 2;
    return v;
}

uint32_t reader::read32() {
    if (left() < 4) {
        cursor = end;
        return 0;
    }
    uint32_t v = 0;
    // Byte i goes to shift 8*i, counted from the front for little-endian and from the back
    // otherwise.
    for (int i = 0; i < 4; ++i) v |= uint32_t(cursor[littleEndian ? i : 3 - i]) << (8 * i);
    cursor += 4;
    return v;
}

void reader::_read_tag(tags& list) {
    const unsigned short number = read16();
    const unsigned short type = read16();
    const uint32_t count = read32();
    const uint64_t elementSize = type < 11 ? format_size[type] : 0;
    const uint64_t bytes = uint64_t(count) * elementSize;  // below 2^36: no overflow

    const unsigned char* value = nullptr;
    unsigned long size = 0;
    // Values of at most 4 bytes sit in the entry itself; when the field is there, both branches
    // move the cursor 4 bytes, so each entry takes exactly 12.
    if (bytes < 5) {
        if (left() < 4) {
            cursor = end;
            return;
        }
        value = cursor;
        size = 4;
        cursor += 4;
    } else {
        const uint64_t offset = read32();
        const uint64_t available = end > base ? uint64_t(end - base) : 0;
        // Comparing against available - offset keeps offset + bytes from wrapping; an entry that
        // overruns is skipped while the cursor already points at the next one.
        if (offset > available || bytes > available - offset) return;
        value = base + offset;
        size = static_cast<unsigned long>(elementSize);
    }
    if (tag* t = list.find(number)) t->read_value(value, littleEndian, static_cast<unsigned short>(count), size);
}

void reader::read_ifd(uint64_t offset, tags& list) const {
    const uint64_t available = end > base ? uint64_t(end - base) : 0;
    if (offset >= available || available - offset < 2) return;
    // Reads through a copy, so this reader stays unchanged and several IFDs can be read from it.
    reader r = *this;
    r.cursor = base + offset;
    const uint64_t entries = r.read16();
    // All entries must fit or none is read.
    if (r.left() < 12 * entries) return;
    for (uint64_t i = 0; i < entries; ++i) r._read_tag(list);
}

bool find_app1(const unsigned char* data, uint64_t length, reader& block) {
    if (!data || length < 2 || data[0] != 0xFF || data[1] != 0xD8) return false;
    uint64_t pos = 0;
    while (length - pos >= 2) {
        const unsigned code = (unsigned(data[pos]) << 8) | data[pos + 1];
        if (code == 0xFFD9) return false;
        // Restart markers and SOI carry no length field and take only their two bytes.
        if (code >= 0xFFD0 && code <= 0xFFD8) {
            pos += 2;
            continue;
        }
        if (length - pos < 4) return false;
        const uint64_t segment = (uint64_t(data[pos + 2]) << 8) | data[pos + 3];
        if (segment < 3) return false;
        if (code == 0xFFE1) {
            // The end is clamped to the data, so a cut-off last APP1 still yields the bytes it
            // has.
            const uint64_t stop = pos + 2 + segment < length ? pos + 2 + segment : length;
            block.base = block.cursor = data + pos + 4;
            block.end = data + stop;
            return true;
        }
        pos += 2 + segment;
        if (pos >= length) return false;
    }
    return false;
}

int read_exif(reader block, tags& list) {
    const unsigned char* payload = block.cursor;
    if (block.left() < 6 || std::memcmp(block.cursor, "Exif\0", 5) != 0) return -1;
    block.cursor += 6;
    if (block.left() < 2) return -1;
    if (block.cursor[0] == 'I' && block.cursor[1] == 'I') block.littleEndian = true;
    else if (block.cursor[0] == 'M' && block.cursor[1] == 'M') block.littleEndian = false;
    else return -1;
    block.cursor += 2;
    if (block.left() < 2 || block.read16() != 42) return -1;
    const uint32_t ifd0 = block.read32();
    // IFD offsets count from the TIFF header, 6 bytes into the payload; an ifd0 of 8 points just
    // past the 8-byte header.
    block.base = payload + 6;

    // Registering the pointer tags when the caller did not lets the lookups below find them.
    if (!list.find(kExifIfdTag)) list.add<number_tag<unsigned int>>(kExifIfdTag);
    if (!list.find(kGpsIfdTag)) list.add<number_tag<unsigned int>>(kGpsIfdTag);

    block.read_ifd(ifd0, list);
    auto* exifIfd = static_cast<number_tag<unsigned int>*>(list.find(kExifIfdTag));
    // The GPS pointer is looked up after the Exif IFD is read, so it may come from either IFD.
    if (exifIfd->found) block.read_ifd(exifIfd->value, list);
    auto* gpsIfd = static_cast<number_tag<unsigned int>*>(list.find(kGpsIfdTag));
    if (gpsIfd->found) block.read_ifd(gpsIfd->value, list);
    return 0;
}

int read_exif(const unsigned char* data, const unsigned long& length, tags& list) {
    if (!data || length < 2 || data[0] != 0xFF || data[1] != 0xD8) return length == 0 ? -1 : ZEVA_E_BAD_ARGUMENT;
    reader block;
    if (!find_app1(data, length, block)) return -1;
    return read_exif(block, list);
}

int read_exif(const char* path, tags& list) {
    if (!path) return ZEVA_E_MISSING_FILE;
    std::FILE* file = zeva::open_regular_file(path);
    if (!file) return ZEVA_E_MISSING_FILE;
    const long long length = zeva::regular_file_size(file);
    std::vector<unsigned char> bytes;
    // Sizes that are negative or reach 2^32 bytes are not read and report a missing file.
    bool read = length >= 0 && uint64_t(length) < (uint64_t(1) << 32);
    if (read) {
        bytes.resize(static_cast<size_t>(length));
        read = length == 0 || std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    }
    std::fclose(file);
    if (!read) return ZEVA_E_MISSING_FILE;
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return ZEVA_E_BAD_ARGUMENT;
    const unsigned long size = static_cast<unsigned long>(bytes.size());
    return read_exif(bytes.data(), size, list);
}

int orientation_of(const unsigned char* data, uint64_t length) {
    tags list;
    auto* orientation = list.add<number_tag<unsigned short>>(kOrientationTag);
    reader block;
    if (!find_app1(data, length, block)) return 0;
    // Its result is not checked: a failed header leaves found false and the result 0.
    read_exif(block, list);
    return orientation->found ? orientation->value : 0;
}

}  // namespace exif_reader

int ApplyExifOrientation(TIppiImage& img, int v, TIppiImage& turned) {
    if (v < 2 || v > 8 || !img.HasPixels()) return 0;
    const int channels = img.mode == TIM_RGBA_8U ? 4 : img.mode == TIM_RGB_8U ? 3 : 1;
    const imaging::Size roi{img.width, img.height};
    auto mirror = [&](imaging::Axis axis) { imaging::mirror_inplace_8u(img.data, img.step, roi, channels, axis); };
    auto turn = [&](int quarterTurns) {
        img.Rotate90(turned, quarterTurns);
        return turned.data ? 1 : -1;
    };
    switch (v) {
        case 2: mirror(imaging::Axis::Vertical); return 0;
        case 3: mirror(imaging::Axis::Both); return 0;
        case 4: mirror(imaging::Axis::Horizontal); return 0;
        // Values 5 and 7 mirror img in place first, so the turn reads the mirrored pixels.
        case 5: mirror(imaging::Axis::Vertical); return turn(-1);
        case 6: return turn(1);
        case 7: mirror(imaging::Axis::Vertical); return turn(1);
        case 8: return turn(-1);
    }
    return 0;
}
