// A small reader of EXIF tags in JPEG data. The caller registers typed tag
// objects for the tag numbers it wants; the reader walks IFD0, the Exif IFD
// and the GPS IFD of the first APP1 segment and fills the tags it meets.
// Every read stays within the data and within the segment; offsets and
// counts are checked in 64-bit arithmetic.
#pragma once

#include <cstdint>
#include <vector>

class TIppiImage;

namespace exif_reader {

class tag {
public:
    explicit tag(unsigned short number) : number(number) {}
    virtual ~tag() = default;
    // data: the value's bytes; count: its element count (low 16 bits);
    // size: the bytes available for one element at data.
    virtual void read_value(const unsigned char* data, bool littleEndian, unsigned short count,
                            const unsigned long& size) = 0;

    bool found = false;
    unsigned short number;
};

template <class T>
class value_tag : public tag {
public:
    using tag::tag;
    T value{};
};

// Reads the first element of a value as an unsigned 16- or 32-bit number.
template <class T>
class number_tag : public value_tag<T> {
public:
    using value_tag<T>::value_tag;
    void read_value(const unsigned char* data, bool littleEndian, unsigned short count,
                    const unsigned long& size) override {
        if (count == 0 || size < sizeof(T)) return;
        uint64_t v = 0;
        for (unsigned i = 0; i < sizeof(T); ++i) {
            const unsigned byteIndex = littleEndian ? i : unsigned(sizeof(T) - 1 - i);
            v |= uint64_t(data[byteIndex]) << (8 * i);
        }
        this->value = T(v);
        this->found = true;
    }
};

// The caller's list of tags, in registration order; owns them.
class tags {
public:
    tags() = default;
    tags(const tags&) = delete;
    tags& operator=(const tags&) = delete;
    ~tags();

    template <class TagClass>
    TagClass* add(unsigned short number) {
        auto* t = new TagClass(number);
        list.push_back(t);
        return t;
    }
    // First tag with this number, or null.
    tag* find(unsigned short number) const;

    std::vector<tag*> list;
};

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

int read_exif(reader block, tags& list);
int read_exif(const char* path, tags& list);
int read_exif(const unsigned char* data, const unsigned long& length, tags& list);

// The Orientation value (1 to 8 meaningful) of JPEG data, or 0 when absent.
int orientation_of(const unsigned char* data, uint64_t length);

}  // namespace exif_reader

// Makes img upright for the EXIF orientation value v: mirrors in place and
// returns 0, or for a quarter turn writes the turned picture into `turned`
// and returns 1. Values 0, 1 and above 8 change nothing (result 0).
// Result -1 when the turn could not be made (memory).
int ApplyExifOrientation(TIppiImage& img, int v, TIppiImage& turned);
