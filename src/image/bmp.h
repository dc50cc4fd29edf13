// BMP: an in-memory bitmap with the reader and writer of uncompressed BMP
// files (40-byte information header; bit depths 1, 4, 8, 16, 24 and 32).
// Pixels are kept column by column, column i holding the picture's column i
// from the top row (index 0) down. The class prints nothing, throws nothing
// and reports failure by its results only.
#pragma once

#include <cstdint>
#include <cstdio>

struct RGBApixel {
    uint8_t Blue;
    uint8_t Green;
    uint8_t Red;
    uint8_t Alpha;
};
static_assert(sizeof(RGBApixel) == 4, "RGBApixel is 4 bytes");

// The 14-byte file header.
class BMFH {
public:
    uint16_t bfType = 0x4D42;  // "BM"
    uint32_t bfSize = 0;
    uint16_t bfReserved1 = 0;
    uint16_t bfReserved2 = 0;
    uint32_t bfOffBits = 0;

    void display() {}
    void SwitchEndianess();
};

// The 40-byte information header.
class BMIH {
public:
    uint32_t biSize = 0;
    int32_t biWidth = 0;
    int32_t biHeight = 0;
    uint16_t biPlanes = 1;
    uint16_t biBitCount = 0;
    uint32_t biCompression = 0;
    uint32_t biSizeImage = 0;
    int32_t biXPelsPerMeter = 3780;
    int32_t biYPelsPerMeter = 3780;
    uint32_t biClrUsed = 0;
    uint32_t biClrImportant = 0;

    void display() {}
    void SwitchEndianess();
};

class BMP {
public:
    BMP();
    BMP(BMP& input);
    ~BMP();
    BMP& operator=(const BMP&) = delete;

    bool ReadFromFile(const void* path, char wide);
    // Reads a BMP file from an open stream (the stream stays open).
    bool ReadFromStream(FILE* file);
    // Writes the bitmap; false when the file cannot be created or a write
    // fails (disk full, I/O error).
    bool WriteToFile(const void* path, char wide);

    int TellBitDepth() const { return bitDepth_; }
    int TellWidth() const { return width_; }
    int TellHeight() const { return height_; }
    int TellNumberOfColors() const;
    bool SetBitDepth(int depth);
    // False, changing nothing, for sizes below 1, for a pixel store of
    // 2^31 bytes or more, or when memory is short. Every pixel becomes white.
    bool SetSize(int width, int height);

    RGBApixel GetColor(int index) const;
    bool SetColor(int index, RGBApixel color);
    bool CreateStandardColorTable();

    RGBApixel GetPixel(int i, int j) const;
    RGBApixel* operator()(int i, int j);
    // No clamping: the caller keeps 0 <= i < width and 0 <= j < height.
    bool SetPixel(int i, int j, RGBApixel color);

    void SetDPI(int horizontal, int vertical);
    int TellHorizontalDPI();
    int TellVerticalDPI();

    uint8_t FindClosestColor(RGBApixel& color);

    // Column i of the pixel store: height pixels, top row first.
    RGBApixel* Column(int i) { return pixels_ + int64_t(i) * height_; }
    const RGBApixel* Column(int i) const { return pixels_ + int64_t(i) * height_; }

    bool Read1bitRow(const uint8_t* buffer, int bufferSize, int row);
    bool Read4bitRow(const uint8_t* buffer, int bufferSize, int row);
    bool Read8bitRow(const uint8_t* buffer, int bufferSize, int row);
    bool Read24bitRow(const uint8_t* buffer, int bufferSize, int row);
    bool Read32bitRow(const uint8_t* buffer, int bufferSize, int row);
    bool Write1bitRow(uint8_t* buffer, int bufferSize, int row);
    bool Write4bitRow(uint8_t* buffer, int bufferSize, int row);
    bool Write8bitRow(uint8_t* buffer, int bufferSize, int row);
    bool Write24bitRow(uint8_t* buffer, int bufferSize, int row);
    bool Write32bitRow(uint8_t* buffer, int bufferSize, int row);

private:
    friend bool CreateGrayscaleColorTable(BMP& image);
    friend bool Rescale(BMP& image, char mode, int newDimension);

    // 1-bit, 1 x 1, one white pixel, standard two-entry table.
    void ResetBitmap();
    bool ReadRows(FILE* file, int64_t rowSize);
    static bool PixelsInFile(FILE* file, uint32_t pixelOffset, const BMIH& ih);
    bool Read16bitPixels(FILE* file, uint32_t compression, int64_t skip);
    bool WriteStream(FILE* file);

    int bitDepth_ = 24;
    int width_ = 1;
    int height_ = 1;
    RGBApixel* colors_ = nullptr;
    int xPelsPerMeter_ = 0;
    int yPelsPerMeter_ = 0;
    // width_ columns of height_ pixels, contiguous.
    RGBApixel* pixels_ = nullptr;
};

bool SafeFread(char* buffer, int size, int number, FILE* file);
int IntPow(int base, int exponent);
bool EasyBMPcheckDataSize();
void SetEasyBMPwarningsOff();
void SetEasyBMPwarningsOn();
bool GetEasyBMPwarningState();
BMFH GetBMFH(const char* path);
BMIH GetBMIH(const char* path);
void DisplayBitmapInfo(const char* path);
int GetBitmapColorDepth(const char* path);
void PixelToPixelCopy(BMP& from, int fromX, int fromY, BMP& to, int toX, int toY);
void PixelToPixelCopyTransparent(BMP& from, int fromX, int fromY, BMP& to, int toX, int toY,
                                 RGBApixel& transparentColor);
void RangedPixelToPixelCopy(BMP& from, int left, int right, int bottom, int top, BMP& to, int toX, int toY);
void RangedPixelToPixelCopyTransparent(BMP& from, int left, int right, int bottom, int top, BMP& to, int toX,
                                       int toY, RGBApixel& transparentColor);
bool CreateGrayscaleColorTable(BMP& image);
bool Rescale(BMP& image, char mode, int newDimension);
