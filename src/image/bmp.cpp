/*
 * Holds a bitmap of RGBApixel values, with a palette for depths up to 8, and reads and writes
 * uncompressed BMP files, including 16-bit bit-field files. Reading runs ReadFromFile, then
 * ReadFromStream. ReadFromStream reads the headers field by field in little-endian order, refuses
 * unsupported or oversized files, and checks with PixelsInFile that the rows fit in the file. Only
 * then does it allocate through SetBitDepth and SetSize, read the palette, skip to the pixels and
 * decode through ReadRows or Read16bitPixels. Writing builds the header and palette in memory in
 * WriteStream, then encodes rows from the bottom up through the Write*Row methods, which map
 * pixels to palette indices with FindClosestColor. Most read failures reset the bitmap to 1×1
 * white at 1 bit, and rows the file lacks stay white.
 */
#include "image/bmp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "image/bmp_fields.h"
#include "image/decode_limits.h"
#include "image/regular_file.h"

namespace {

using zeva::bmp::ReadField;

// White with alpha 0: it fills new pixels and palette entries the file lacks, and it is what
// failed palette lookups return.
constexpr RGBApixel kWhite{255, 255, 255, 0};
// Multiplying DPI by this gives pixels per metre, and dividing turns it back: 96 DPI gives
// int(3779.5) = 3779, and the default 3780 gives 96.
constexpr double kMetresPerInchInverse = 39.37007874015748;  // pixels per metre per dot per inch

// The only depths that SetBitDepth, the reader and the writer accept.
bool ValidDepth(int depth) {
    return depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
}

// Appends the value little-endian. Converting to the unsigned type first keeps a negative int32
// from sign-extending, so -1 gives FF FF FF FF.
template <class T>
void PutField(std::vector<uint8_t>& out, T value) {
    uint64_t v = static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(value));
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Reads and drops count bytes (SafeFread rule); stops at end of file.
void SkipBytes(FILE* file, int64_t count) {
    char sink[4096];
    while (count > 0) {
        const int chunk = int(std::min<int64_t>(count, sizeof sink));
        // A short read or end of file abandons the rest of the skip, and the reads after it then
        // find nothing.
        if (!SafeFread(sink, chunk, 1, file)) return;
        count -= chunk;
    }
}

// Bytes per row, rounded up to a multiple of 4. Width 10 at 1 bit gives (10+31)/32*4 = 4, and
// width 3 at 24 bits gives (72+31)/32*4 = 12.
int64_t PaddedRowSize(int64_t width, int depth) { return ((width * depth + 31) / 32) * 4; }

// Reverses the byte order by shifting bytes in from the low end, so 0x1234 becomes 0x3412. Signed
// fields reach it through uint32_t casts.
template <class T>
T SwapBytes(T value) {
    T out = 0;
    for (size_t i = 0; i < sizeof(T); ++i) out = T((out << 8) | ((value >> (8 * i)) & 0xFF));
    return out;
}

// Clamps to 0..size-1: on width 640, 1000 becomes 639 and -5 becomes 0.
int ClampIndex(int v, int size) { return std::max(0, std::min(v, size - 1)); }

}  // namespace

// ------------------------------------------------------------ headers

void BMFH::SwitchEndianess() {
    // Swaps every field of the file header. ReadFromStream does not use it, because ReadField
    // already assembles the bytes little-endian.
    bfType = SwapBytes(bfType);
    bfSize = SwapBytes(bfSize);
    bfReserved1 = SwapBytes(bfReserved1);
    bfReserved2 = SwapBytes(bfReserved2);
    bfOffBits = SwapBytes(bfOffBits);
}

void BMIH::SwitchEndianess() {
    biSize = SwapBytes(biSize);
    biWidth = int32_t(SwapBytes(uint32_t(biWidth)));
    biHeight = int32_t(SwapBytes(uint32_t(biHeight)));
    biPlanes = SwapBytes(biPlanes);
    biBitCount = SwapBytes(biBitCount);
    biCompression = SwapBytes(biCompression);
    biSizeImage = SwapBytes(biSizeImage);
    biXPelsPerMeter = int32_t(SwapBytes(uint32_t(biXPelsPerMeter)));
    biYPelsPerMeter = int32_t(SwapBytes(uint32_t(biYPelsPerMeter)));
    biClrUsed = SwapBytes(biClrUsed);
    biClrImportant = SwapBytes(biClrImportant);
}

// ------------------------------------------------------------ lifecycle

BMP::BMP() {
    // The default bitmap is a single white pixel. If that allocation fails, the dimensions are
    // zeroed so nothing indexes a missing store.
    pixels_ = new (std::nothrow) RGBApixel[1];
    if (pixels_) pixels_[0] = kWhite;
    else width_ = height_ = 0;
}

// Takes a non-const reference because the DPI getters write 3780 into zero fields. Pixels are
// copied only when SetSize succeeded and the sizes match. Otherwise the copy keeps the white
// pixels it already has.
BMP::BMP(BMP& input) : BMP() {
    if (ValidDepth(input.bitDepth_)) SetBitDepth(input.bitDepth_);
    SetSize(input.width_, input.height_);
    SetDPI(input.TellHorizontalDPI(), input.TellVerticalDPI());
    // Entries are copied only when both bitmaps have a palette. After SetBitDepth, both have the
    // same depth.
    if (colors_ && input.colors_) {
        const int n = TellNumberOfColors();
        for (int i = 0; i < n; ++i) colors_[i] = input.colors_[i];
    }
    if (pixels_ && input.pixels_ && width_ == input.width_ && height_ == input.height_)
        std::memcpy(pixels_, input.pixels_, size_t(width_) * size_t(height_) * sizeof(RGBApixel));
}

BMP::~BMP() {
    delete[] pixels_;
    delete[] colors_;
}

// ------------------------------------------------------------ size, depth, colours

int BMP::TellNumberOfColors() const {
    // 32 bits counts as 2^24 colours, as 24 bits does, and 16 bits gives 65536. Only depths up to
    // 8 have a table of this size.
    if (bitDepth_ == 32) return IntPow(2, 24);
    return IntPow(2, bitDepth_);
}

// The new table is allocated before the old one is freed, so a failed allocation leaves depth and
// palette unchanged. Depths above 8 drop the palette. Each successful call replaces the palette
// with the standard one, even at the same depth.
bool BMP::SetBitDepth(int depth) {
    if (!ValidDepth(depth)) return false;
    RGBApixel* table = nullptr;
    if (depth <= 8) {
        table = new (std::nothrow) RGBApixel[size_t(1) << depth];
        if (!table) return false;
    }
    delete[] colors_;
    colors_ = table;
    bitDepth_ = depth;
    if (colors_) CreateStandardColorTable();
    return true;
}

// Old pixels are not kept: the new store is all white. Pixel bytes of 2^31 or more are refused;
// 32768 × 16384 × 4 bytes is already 2^31.
bool BMP::SetSize(int width, int height) {
    if (width <= 0 || height <= 0) return false;
    const int64_t count = int64_t(width) * height;
    if (count * int64_t(sizeof(RGBApixel)) >= (int64_t(1) << 31)) return false;
    RGBApixel* store = new (std::nothrow) RGBApixel[size_t(count)];
    if (!store) return false;
    std::fill(store, store + count, kWhite);
    delete[] pixels_;
    pixels_ = store;
    width_ = width;
    height_ = height;
    return true;
}

// A depth above 8, a missing palette or an index out of range all yield white instead of failing.
RGBApixel BMP::GetColor(int index) const {
    if (bitDepth_ > 8 || !colors_ || index < 0 || index >= TellNumberOfColors()) return kWhite;
    return colors_[index];
}

bool BMP::SetColor(int index, RGBApixel color) {
    if (bitDepth_ > 8 || !colors_ || index < 0 || index >= TellNumberOfColors()) return false;
    colors_[index] = color;
    return true;
}

// For 1 bit the palette is black and white, and for 4 bits it is a fixed 16-colour table. For 8
// bits it is a 3-3-2 grid with 20 fixed entries written over its two ends. The set lambda takes r,
// g, b but stores them in the pixel's blue, green, red order.
bool BMP::CreateStandardColorTable() {
    if (bitDepth_ > 8 || !colors_) return false;
    auto set = [this](int i, int r, int g, int b) { colors_[i] = RGBApixel{uint8_t(b), uint8_t(g), uint8_t(r), 0}; };
    if (bitDepth_ == 1) {
        set(0, 0, 0, 0);
        set(1, 255, 255, 255);
    } else if (bitDepth_ == 4) {
        static const uint8_t table[16][3] = {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                             {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {128, 128, 128},
                                             {192, 192, 192}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                                             {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
        for (int i = 0; i < 16; ++i) set(i, table[i][0], table[i][1], table[i][2]);
    } else {
        // The low three bits of n set red in steps of 32, the next three set green, and the top
        // two set blue in steps of 64: n = 75 gives red 96, green 32, blue 64.
        for (int n = 0; n < 256; ++n) set(n, 32 * (n % 8), 32 * ((n / 8) % 8), 64 * (n / 64));
        static const struct {
            int index, r, g, b;
        } fixed[20] = {{0, 0, 0, 0},         {1, 128, 0, 0},       {2, 0, 128, 0},       {3, 128, 128, 0},
                       {4, 0, 0, 128},       {5, 128, 0, 128},     {6, 0, 128, 128},     {7, 192, 192, 192},
                       {8, 192, 220, 192},   {9, 166, 202, 240},   {246, 255, 251, 240}, {247, 160, 160, 164},
                       {248, 128, 128, 128}, {249, 255, 0, 0},     {250, 0, 255, 0},     {251, 255, 255, 0},
                       {252, 0, 0, 255},     {253, 255, 0, 255},   {254, 0, 255, 255},   {255, 255, 255, 255}};
        for (const auto& f : fixed) set(f.index, f.r, f.g, f.b);
    }
    return true;
}

// Compares every entry by squared RGB distance, ignoring alpha. On a tie the lower index wins, and
// an exact match (distance 0) ends the loop.
uint8_t BMP::FindClosestColor(RGBApixel& color) {
    int best = 0;
    int64_t bestDistance = INT64_MAX;
    const int n = TellNumberOfColors();
    for (int i = 0; i < n && bestDistance > 0; ++i) {
        const RGBApixel c = GetColor(i);
        const int64_t dr = int(c.Red) - color.Red, dg = int(c.Green) - color.Green, db = int(c.Blue) - color.Blue;
        const int64_t d = dr * dr + dg * dg + db * db;
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return uint8_t(best);
}

// ------------------------------------------------------------ pixels and resolution

RGBApixel BMP::GetPixel(int i, int j) const {
    // Coordinates outside the bitmap read the nearest edge pixel.
    return Column(ClampIndex(i, width_))[ClampIndex(j, height_)];
}

// The returned pointer is clamped the same way, so writes off the edge land on the edge pixel.
RGBApixel* BMP::operator()(int i, int j) { return &Column(ClampIndex(i, width_))[ClampIndex(j, height_)]; }

// Unlike GetPixel, this does not clamp, so i and j must lie inside the bitmap.
bool BMP::SetPixel(int i, int j, RGBApixel color) {
    Column(i)[j] = color;
    return true;
}

// DPI is kept only as truncated pixels per metre. SetDPI(96, 96) stores 3779, and
// TellHorizontalDPI then gives int(3779/39.37) = 95.
void BMP::SetDPI(int horizontal, int vertical) {
    xPelsPerMeter_ = int(horizontal * kMetresPerInchInverse);
    yPelsPerMeter_ = int(vertical * kMetresPerInchInverse);
}

// A zero field is replaced by 3780 (96 DPI) in the object itself, which is why this method is not
// const.
int BMP::TellHorizontalDPI() {
    if (xPelsPerMeter_ == 0) xPelsPerMeter_ = 3780;
    return int(xPelsPerMeter_ / kMetresPerInchInverse);
}

int BMP::TellVerticalDPI() {
    if (yPelsPerMeter_ == 0) yPelsPerMeter_ = 3780;
    return int(yPelsPerMeter_ / kMetresPerInchInverse);
}

// ------------------------------------------------------------ row codecs

bool BMP::Read1bitRow(const uint8_t* buffer, int bufferSize, int row) {
    // The width must fit at 8 pixels per byte. Bits are read most significant first, so pixel 9 is
    // bit 6 of byte 1.
    if (int64_t(width_) > 8 * int64_t(bufferSize)) return false;
    for (int i = 0; i < width_; ++i) {
        const int index = (buffer[i / 8] >> (7 - i % 8)) & 1;
        *(*this)(i, row) = GetColor(index);
    }
    return true;
}

bool BMP::Read4bitRow(const uint8_t* buffer, int bufferSize, int row) {
    // Two pixels per byte, high nibble first: pixel 5 is the low nibble of byte 2.
    if (int64_t(width_) > 2 * int64_t(bufferSize)) return false;
    for (int i = 0; i < width_; ++i) {
        const int index = (i % 2 == 0) ? (buffer[i / 2] >> 4) : (buffer[i / 2] & 0x0F);
        *(*this)(i, row) = GetColor(index);
    }
    return true;
}

bool BMP::Read8bitRow(const uint8_t* buffer, int bufferSize, int row) {
    if (width_ > bufferSize) return false;
    for (int i = 0; i < width_; ++i) *(*this)(i, row) = GetColor(buffer[i]);
    return true;
}

bool BMP::Read24bitRow(const uint8_t* buffer, int bufferSize, int row) {
    if (3 * int64_t(width_) > bufferSize) return false;
    for (int i = 0; i < width_; ++i) {
        RGBApixel* p = (*this)(i, row);
        // File order is blue, green, red.
        p->Blue = buffer[3 * i];
        p->Green = buffer[3 * i + 1];
        p->Red = buffer[3 * i + 2];
    }
    return true;
}

bool BMP::Read32bitRow(const uint8_t* buffer, int bufferSize, int row) {
    // Each pixel's four bytes are copied as they are, which matches RGBApixel's blue, green, red,
    // alpha layout.
    if (4 * int64_t(width_) > bufferSize) return false;
    for (int i = 0; i < width_; ++i) std::memcpy((*this)(i, row), buffer + 4 * int64_t(i), 4);
    return true;
}

// Indices are ORed into the buffer, so it must start zeroed; WriteStream clears it before each
// row. Masking keeps an index inside its own bit.
bool BMP::Write1bitRow(uint8_t* buffer, int bufferSize, int row) {
    if (int64_t(width_) > 8 * int64_t(bufferSize)) return false;
    for (int i = 0; i < width_; ++i) {
        const int index = FindClosestColor(*(*this)(i, row)) & 1;
        buffer[i / 8] = uint8_t(buffer[i / 8] | (index << (7 - i % 8)));
    }
    return true;
}

// Even pixels go to the high nibble, odd pixels to the low one.
bool BMP::Write4bitRow(uint8_t* buffer, int bufferSize, int row) {
    if (int64_t(width_) > 2 * int64_t(bufferSize)) return false;
    for (int i = 0; i < width_; ++i) {
        const int index = FindClosestColor(*(*this)(i, row)) & 0x0F;
        buffer[i / 2] = uint8_t(buffer[i / 2] | ((i % 2 == 0) ? index << 4 : index));
    }
    return true;
}

bool BMP::Write8bitRow(uint8_t* buffer, int bufferSize, int row) {
    if (width_ > bufferSize) return false;
    for (int i = 0; i < width_; ++i) buffer[i] = FindClosestColor(*(*this)(i, row));
    return true;
}

// Reads through Column without clamping, so row must be in range; WriteStream's loop supplies it.
bool BMP::Write24bitRow(uint8_t* buffer, int bufferSize, int row) {
    if (3 * int64_t(width_) > bufferSize) return false;
    for (int i = 0; i < width_; ++i) {
        const RGBApixel p = Column(i)[row];
        buffer[3 * i] = p.Blue;
        buffer[3 * i + 1] = p.Green;
        buffer[3 * i + 2] = p.Red;
    }
    return true;
}

bool BMP::Write32bitRow(uint8_t* buffer, int bufferSize, int row) {
    if (4 * int64_t(width_) > bufferSize) return false;
    for (int i = 0; i < width_; ++i) std::memcpy(buffer + 4 * int64_t(i), &Column(i)[row], 4);
    return true;
}

// ------------------------------------------------------------ reading

void BMP::ResetBitmap() {
    // Falls back to 1×1 white at 1 bit with the black and white palette.
    SetSize(1, 1);
    SetBitDepth(1);
}

// Only narrow paths are read. A non-zero wide flag, or a path that open_regular_file refuses,
// resets the bitmap and fails.
bool BMP::ReadFromFile(const void* path, char wide) {
    FILE* file = wide == 0 ? zeva::open_regular_file(static_cast<const char*>(path)) : nullptr;
    if (!file) {
        ResetBitmap();
        return false;
    }
    const bool ok = ReadFromStream(file);
    std::fclose(file);
    return ok;
}

bool BMP::ReadFromStream(FILE* file) {
    BMFH fh;
    BMIH ih;
    // A wrong signature returns false at once and leaves the bitmap as it was. A signature that
    // cannot be read falls through to the reset below.
    const bool typeRead = ReadField(file, fh.bfType);
    if (typeRead && fh.bfType != 0x4D42) return false;

    // ReadField is called before `&& ok`, so every field is still attempted after a failure. The
    // result only says whether all of them succeeded.
    bool ok = typeRead;
    ok = ReadField(file, fh.bfSize) && ok;
    ok = ReadField(file, fh.bfReserved1) && ok;
    ok = ReadField(file, fh.bfReserved2) && ok;
    ok = ReadField(file, fh.bfOffBits) && ok;
    ok = ReadField(file, ih.biSize) && ok;
    ok = ReadField(file, ih.biWidth) && ok;
    ok = ReadField(file, ih.biHeight) && ok;
    ok = ReadField(file, ih.biPlanes) && ok;
    ok = ReadField(file, ih.biBitCount) && ok;
    ok = ReadField(file, ih.biCompression) && ok;
    ok = ReadField(file, ih.biSizeImage) && ok;
    ok = ReadField(file, ih.biXPelsPerMeter) && ok;
    ok = ReadField(file, ih.biYPelsPerMeter) && ok;
    ok = ReadField(file, ih.biClrUsed) && ok;
    ok = ReadField(file, ih.biClrImportant) && ok;
    if (!ok) {
        ResetBitmap();
        return false;
    }
    xPelsPerMeter_ = ih.biXPelsPerMeter;
    yPelsPerMeter_ = ih.biYPelsPerMeter;

    const int depth = ih.biBitCount;
    const uint32_t compression = ih.biCompression;
    // Refuses RLE (1 and 2), compressions of 4 and up, bit fields at any depth but 16, depths not
    // in ValidDepth, zero or negative sizes (top-down files included), and sizes that
    // decode_size_allowed rejects.
    const bool refused = compression == 1 || compression == 2 || compression >= 4 ||
                         (compression == 3 && depth != 16) || !ValidDepth(depth) || ih.biWidth <= 0 ||
                         ih.biHeight <= 0 ||
                         !zeva::decode_size_allowed(ih.biWidth, ih.biHeight, sizeof(RGBApixel), 0);
    // The check against the file's length runs before SetSize allocates anything.
    if (refused || !PixelsInFile(file, fh.bfOffBits, ih) || !SetBitDepth(depth) ||
        !SetSize(ih.biWidth, ih.biHeight)) {
        ResetBitmap();
        return false;
    }

    const int64_t offset = fh.bfOffBits;
    if (depth <= 8) {
        const int entries = IntPow(2, depth);
        // Reads only the entries that fit between the 54 header bytes and the pixel offset, at
        // most 2^depth. An 8-bit file at offset 1078 gives (1078−54)/4 = 256. An entry that fails
        // to read keeps the standard colour SetBitDepth put there.
        const int64_t n = std::max<int64_t>(0, std::min<int64_t>((offset - 54) / 4, entries));
        for (int64_t i = 0; i < n; ++i) {
            uint8_t bytes[4];
            if (SafeFread(reinterpret_cast<char*>(bytes), 4, 1, file)) std::memcpy(&colors_[i], bytes, 4);
        }
        for (int64_t i = n; i < entries; ++i) colors_[i] = kWhite;
    }

    // The skip subtracts the full declared palette, not just the entries read. For an 8-bit file
    // at offset 566, 512 − 1024 is negative and is clamped to 0.
    int64_t skip = offset - 54;
    if (depth <= 8) skip -= 4 * int64_t(IntPow(2, depth));
    if (depth == 16 && compression == 3) skip -= 12;
    if (skip < 0) skip = 0;

    // The 16-bit path reads its masks first and skips afterwards, so it receives the skip instead
    // of skipping here.
    if (depth == 16) return Read16bitPixels(file, compression, skip);
    SkipBytes(file, skip);
    return ReadRows(file, PaddedRowSize(width_, depth));
}

// Uncompressed pixels must all be in the file: a file shorter than its
// declared rows is truncated, and is refused before the pixels are
// allocated (a few header bytes could otherwise claim gigabytes). The rows
// start where ReadFromStream will find them: after the palette entries it
// reads, the bit-field masks and the skip up to the pixel offset. Streams
// whose size is unknown are read as they come.
bool BMP::PixelsInFile(FILE* file, uint32_t pixelOffset, const BMIH& ih) {
    const long long fileSize = zeva::regular_file_size(file);
    if (fileSize < 0) return true;
    const int depth = ih.biBitCount;
    const int64_t offset = pixelOffset;
    int64_t start = 54;
    int64_t declaredBefore = 0;
    if (depth <= 8) {
        const int64_t entries = IntPow(2, depth);
        start += 4 * std::max<int64_t>(0, std::min<int64_t>((offset - 54) / 4, entries));
        declaredBefore = 4 * entries;
    }
    if (depth == 16 && ih.biCompression == 3) {
        start += 12;
        declaredBefore = 12;
    }
    // Adds the gap beyond the declared palette or masks, which ReadFromStream skips.
    start += std::max<int64_t>(0, offset - 54 - declaredBefore);
    // For an 8-bit file, width 10, height 5, offset 1078: start is 1078, the rows take 12 × 5 = 60
    // bytes, and the file must hold at least 1138 bytes.
    const int64_t rows = PaddedRowSize(ih.biWidth, depth) * int64_t(ih.biHeight);
    return start + rows <= fileSize;
}

bool BMP::ReadRows(FILE* file, int64_t rowSize) {
    std::vector<uint8_t> row;
    try {
        row.resize(size_t(rowSize));
    } catch (const std::bad_alloc&) {
        return true;  // every row stays white, as for a file that ends early
    }
    // Rows are stored bottom-up, so the file's first row is the bitmap's last. A short read stops
    // decoding but still returns true, and the remaining rows stay white.
    for (int j = height_ - 1; j >= 0; --j) {
        if (std::fread(row.data(), 1, row.size(), file) < row.size()) break;
        bool decoded = false;
        switch (bitDepth_) {
            case 1: decoded = Read1bitRow(row.data(), int(rowSize), j); break;
            case 4: decoded = Read4bitRow(row.data(), int(rowSize), j); break;
            case 8: decoded = Read8bitRow(row.data(), int(rowSize), j); break;
            case 24: decoded = Read24bitRow(row.data(), int(rowSize), j); break;
            case 32: decoded = Read32bitRow(row.data(), int(rowSize), j); break;
        }
        if (!decoded) break;
    }
    return true;
}

bool BMP::Read16bitPixels(FILE* file, uint32_t compression, int64_t skip) {
    // These are 5-5-5 defaults for compression 0. With bit fields, each mask is a 32-bit
    // little-endian field: its low half is kept and its high half dropped, 12 bytes in all.
    uint16_t masks[3] = {0x7C00, 0x03E0, 0x001F};
    if (compression != 0) {
        for (uint16_t& mask : masks) {
            uint16_t ignored = 0;
            ReadField(file, mask);
            ReadField(file, ignored);
        }
    }
    if (skip > 0) SkipBytes(file, skip);
    int shifts[3] = {0, 0, 0};
    // Each mask is shifted until its value is at most 31: 0x7C00 needs 10, 0x03E0 5 and 0x001F 0.
    // A 6-bit green mask 0x07E0 shifts by 6 and loses its low bit. The later *8 maps 0..31 onto
    // 0..248.
    for (int c = 0; c < 3; ++c)
        while ((masks[c] >> shifts[c]) > 31) ++shifts[c];

    const int64_t rowSize = PaddedRowSize(width_, 16);
    std::vector<uint8_t> row;
    try {
        row.resize(size_t(rowSize));
    } catch (const std::bad_alloc&) {
        return true;
    }
    for (int j = height_ - 1; j >= 0; --j) {
        const size_t got = std::fread(row.data(), 1, row.size(), file);
        // A partial last row still decodes the whole words it got, then the loop stops.
        const int64_t words = std::min<int64_t>(width_, int64_t(got / 2));
        for (int64_t i = 0; i < words; ++i) {
            // Each pixel is a little-endian 16-bit word.
            const uint16_t w = uint16_t(row[2 * i] | (row[2 * i + 1] << 8));
            RGBApixel* p = &Column(int(i))[j];
            p->Red = uint8_t(((w & masks[0]) >> shifts[0]) * 8);
            p->Green = uint8_t(((w & masks[1]) >> shifts[1]) * 8);
            p->Blue = uint8_t(((w & masks[2]) >> shifts[2]) * 8);
        }
        if (got < row.size()) break;
    }
    return true;
}

// ------------------------------------------------------------ writing

bool BMP::WriteToFile(const void* path, char wide) {
    // Only narrow paths are written, and a bitmap without a pixel store is refused.
    if (wide != 0 || !path || !pixels_) return false;
    FILE* file = std::fopen(static_cast<const char*>(path), "wb");
    if (!file) return false;
    const bool written = WriteStream(file);
    // fclose flushes buffered data, so a failure there also counts as a failed write.
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

bool BMP::WriteStream(FILE* file) {
    const int64_t rowSize = PaddedRowSize(width_, bitDepth_);
    // Pixels follow the 54 header bytes plus the full palette (54 + 1024 = 1078 at 8 bits), or
    // plus the three 16-bit masks (66).
    const int64_t dataOffset = bitDepth_ <= 8 ? 54 + 4 * int64_t(IntPow(2, bitDepth_)) : bitDepth_ == 16 ? 66 : 54;

    std::vector<uint8_t> header;
    PutField<uint16_t>(header, 0x4D42);
    // The file and image sizes are truncated to 32 bits.
    PutField<uint32_t>(header, uint32_t(dataOffset + rowSize * height_));
    PutField<uint16_t>(header, 0);
    PutField<uint16_t>(header, 0);
    PutField<uint32_t>(header, uint32_t(dataOffset));
    PutField<uint32_t>(header, 40);
    PutField<int32_t>(header, width_);
    PutField<int32_t>(header, height_);
    PutField<uint16_t>(header, 1);
    PutField<uint16_t>(header, uint16_t(bitDepth_));
    // 16-bit images are written as bit fields (3) with 5-6-5 masks, and every other depth as
    // uncompressed (0).
    PutField<uint32_t>(header, bitDepth_ == 16 ? 3 : 0);
    PutField<uint32_t>(header, uint32_t(rowSize * height_));
    // Zero resolutions are written as 3780 (96 DPI), without changing the fields.
    PutField<int32_t>(header, xPelsPerMeter_ ? xPelsPerMeter_ : 3780);
    PutField<int32_t>(header, yPelsPerMeter_ ? yPelsPerMeter_ : 3780);
    PutField<uint32_t>(header, 0);
    PutField<uint32_t>(header, 0);

    if (bitDepth_ <= 8) {
        // A bitmap at depth 8 or less with no palette gets the standard one here, and keeps it.
        if (!colors_) {
            colors_ = new (std::nothrow) RGBApixel[size_t(1) << bitDepth_];
            if (!colors_) return false;
            CreateStandardColorTable();
        }
        const int n = IntPow(2, bitDepth_);
        for (int i = 0; i < n; ++i) {
            // Entries are written in memory order: blue, green, red, alpha.
            const uint8_t* c = reinterpret_cast<const uint8_t*>(&colors_[i]);
            header.insert(header.end(), c, c + 4);
        }
    }
    if (bitDepth_ == 16) {
        PutField<uint32_t>(header, 0xF800);
        PutField<uint32_t>(header, 0x07E0);
        PutField<uint32_t>(header, 0x001F);
    }
    if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) return false;

    std::vector<uint8_t> row(size_t(rowSize), 0);
    // Writes bottom-up, the order ReadRows expects.
    for (int j = height_ - 1; j >= 0; --j) {
        std::fill(row.begin(), row.end(), 0);
        bool encoded = true;
        switch (bitDepth_) {
            case 1: encoded = Write1bitRow(row.data(), int(rowSize), j); break;
            case 4: encoded = Write4bitRow(row.data(), int(rowSize), j); break;
            case 8: encoded = Write8bitRow(row.data(), int(rowSize), j); break;
            case 24: encoded = Write24bitRow(row.data(), int(rowSize), j); break;
            case 32: encoded = Write32bitRow(row.data(), int(rowSize), j); break;
            case 16:
                for (int i = 0; i < width_; ++i) {
                    const RGBApixel p = Column(i)[j];
                    // Packs the top 5 red bits into bits 11..15, the top 6 green bits into 5..10
                    // and the top 5 blue bits into 0..4, so white gives 0xFFFF.
                    const uint16_t w = uint16_t(((p.Red & 0xF8) << 8) | ((p.Green & 0xFC) << 3) | (p.Blue >> 3));
                    row[2 * size_t(i)] = uint8_t(w & 0xFF);
                    row[2 * size_t(i) + 1] = uint8_t(w >> 8);
                }
                break;
        }
        if (!encoded) return false;
        if (std::fwrite(row.data(), 1, row.size(), file) != row.size()) return false;
    }
    return true;
}

// ------------------------------------------------------------ free functions

bool SafeFread(char* buffer, int size, int number, FILE* file) {
    // Nothing is read once the stream has reached end of file. Success requires all `number`
    // items.
    if (std::feof(file)) return false;
    const size_t read = std::fread(buffer, size_t(size), size_t(number), file);
    return int64_t(read) >= number;
}

// A zero or negative exponent gives 1; IntPow(2, 24) is 16777216.
int IntPow(int base, int exponent) {
    uint32_t result = 1;
    for (int i = 0; i < exponent; ++i) result *= uint32_t(base);  // wraps as 32-bit arithmetic does
    return int(result);
}
