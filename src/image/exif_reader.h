// A small reader of EXIF tags in JPEG data. The caller registers typed tag
// objects for the tag numbers it wants; the reader walks IFD0, the Exif IFD
// and the GPS IFD of the first APP1 segment and fills the tags it meets.
// Every read stays within the data and within the segment; offsets and
// counts are checked in 64-bit arithmetic.
#pragma once

#include <cstdint>
#include <vector>

#include "zeva.hpp"

class TIppiImage;

namespace exif_reader {


struct reader {
    static const uint64_t format_size[11];

    bool littleEndian = true;
    const unsigned char* base = nullptr;    // first byte of the TIFF header
    const unsigned char* cursor = nullptr;
    const unsigned char* end = nullptr;     // one past the last readable byte

    uint64_t left() const { return cursor < end ? uint64_t(end - cursor) : 0; }
    // Fields that would pass the end read as 0 and move the cursor to it.
    uint16_t read16();
    uint32_t read32();
    void _read_tag(tags& list);
    // Reads the IFD at base + offset into list (skipped when it does not fit).
    void read_ifd(uint64_t offset, tags& list) const;
};

// Finds the first APP1 segment of JPEG data and sets block around its
// payload. False when the data is not JPEG or no APP1 segment is found.
bool find_app1(const unsigned char* data, uint64_t length, reader& block);

// The tags of an APP1 payload (block around it, base and cursor at its first
// byte). The file and buffer forms are exported: zeva.hpp.
int read_exif(reader block, tags& list);

// The Orientation value (1 to 8 meaningful) of JPEG data, or 0 when absent.
int orientation_of(const unsigned char* data, uint64_t length);

}  // namespace exif_reader

// Makes img upright for the EXIF orientation value v: mirrors in place and
// returns 0, or for a quarter turn writes the turned picture into `turned`
// and returns 1. Values 0, 1 and above 8 change nothing (result 0).
// Result -1 when the turn could not be made (memory).
int ApplyExifOrientation(TIppiImage& img, int v, TIppiImage& turned);
