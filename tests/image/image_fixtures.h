// Small fixtures for the image file tests: synthetic pictures, JPEG and PNG
// encoders writing to memory, EXIF segments built by hand and a fresh
// temporary folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

// A temporary folder under /tmp, removed with its files on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
// The largest difference of two byte lists of one length; 256 when their
// lengths differ.
int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
std::vector<uint8_t> ReadFile(const std::string& path);

// Top-down interleaved pixels with a pattern that differs in every channel,
// row and column.
std::vector<uint8_t> Pattern(int width, int height, int channels);

// Baseline JPEG of top-down pixels (1 or 3 components; 2 gives a JPEG of
// two components of no known colour space). app1, when not
// empty, is written as the payload of an APP1 segment right after SOI (and
// before any other marker); extraApp1 as a second APP1 segment after it.
std::vector<uint8_t> EncodeJpeg(int width, int height, int components, const std::vector<uint8_t>& pixels,
                                int quality = 95, const std::vector<uint8_t>& app1 = {},
                                const std::vector<uint8_t>& extraApp1 = {});

// Progressive grey JPEG whose scan script gives each of the 64 coefficients
// its own band and refines it one bit at a time from the point transform
// (0..10): 64 x (pointTransform + 1) scans.
std::vector<uint8_t> EncodeProgressiveGreyJpeg(int width, int height, const std::vector<uint8_t>& pixels,
                                               int pointTransform);

struct PngSpec {
    int width = 0;
    int height = 0;
    int colorType = 2;  // PNG_COLOR_TYPE_*
    int bitDepth = 8;
    bool interlaced = false;
    std::vector<uint8_t> palette;  // RGB triples for palette images
    std::vector<uint8_t> trnsAlpha;  // palette transparency
    // Packed top-down rows exactly as stored in the file for the bit depth
    // (16-bit samples big-endian).
    std::vector<uint8_t> rows;
};
std::vector<uint8_t> EncodePng(const PngSpec& spec);

// APP1 payload "Exif\0\0" + TIFF block whose IFD0 holds one Orientation
// entry (type SHORT, count 1).
std::vector<uint8_t> ExifOrientationPayload(int orientation, bool bigEndian);

}  // namespace fixtures
