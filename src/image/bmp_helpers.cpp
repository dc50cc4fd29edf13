// The BMP helpers the library's own operations never call, exported for C++
// hosts: the warning switch, header peeks, pixel and rectangle copies
// between bitmaps, the greyscale colour table and bilinear rescaling. The
// reader and writer the image class uses are in bmp.cpp.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "image/bmp.h"
#include "image/bmp_fields.h"
#include "image/regular_file.h"

namespace {

using zeva::bmp::ReadField;

bool g_easyBmpWarnings = true;  // read by nothing else

}  // namespace

// True only when the fixed-width types and RGBApixel have the sizes that bmp.cpp relies on; it
// copies RGBApixel to and from files as 4 raw bytes.
bool EasyBMPcheckDataSize() {
    return sizeof(uint8_t) == 1 && sizeof(uint16_t) == 2 && sizeof(uint32_t) == 4 && sizeof(RGBApixel) == 4;
}

void SetEasyBMPwarningsOff() { g_easyBmpWarnings = false; }
void SetEasyBMPwarningsOn() { g_easyBmpWarnings = true; }
bool GetEasyBMPwarningState() { return g_easyBmpWarnings; }

// Reads the 14-byte file header little-endian without checking the signature. A file that cannot
// be opened gives bfType 0, and fields past the end of a short file are left unread.
BMFH GetBMFH(const char* path) {
    BMFH header;
    FILE* file = zeva::open_regular_file(path);
    if (!file) {
        header.bfType = 0;
        return header;
    }
    ReadField(file, header.bfType);
    ReadField(file, header.bfSize);
    ReadField(file, header.bfReserved1);
    ReadField(file, header.bfReserved2);
    ReadField(file, header.bfOffBits);
    std::fclose(file);
    return header;
}

// Skips the 14-byte file header one byte at a time, then reads the info header. A file that cannot
// be opened returns the header as constructed.
BMIH GetBMIH(const char* path) {
    BMIH header;
    FILE* file = zeva::open_regular_file(path);
    if (!file) return header;
    char byte;
    for (int i = 0; i < 14; ++i) SafeFread(&byte, 1, 1, file);
    ReadField(file, header.biSize);
    ReadField(file, header.biWidth);
    ReadField(file, header.biHeight);
    ReadField(file, header.biPlanes);
    ReadField(file, header.biBitCount);
    ReadField(file, header.biCompression);
    ReadField(file, header.biSizeImage);
    ReadField(file, header.biXPelsPerMeter);
    ReadField(file, header.biYPelsPerMeter);
    ReadField(file, header.biClrUsed);
    ReadField(file, header.biClrImportant);
    std::fclose(file);
    return header;
}

// The first open only checks that the path opens as a regular file; each peek then opens it again.
void DisplayBitmapInfo(const char* path) {
    FILE* file = zeva::open_regular_file(path);
    if (!file) return;
    std::fclose(file);
    BMFH fh = GetBMFH(path);
    BMIH ih = GetBMIH(path);
    fh.display();
    ih.display();
}

// Returns the raw bit count, unvalidated.
int GetBitmapColorDepth(const char* path) { return GetBMIH(path).biBitCount; }

// Both positions are clamped by operator(), so off-bitmap coordinates hit edge pixels.
void PixelToPixelCopy(BMP& from, int fromX, int fromY, BMP& to, int toX, int toY) {
    *to(toX, toY) = *from(fromX, fromY);
}

// Only red, green and blue are compared; alpha is ignored.
void PixelToPixelCopyTransparent(BMP& from, int fromX, int fromY, BMP& to, int toX, int toY,
                                 RGBApixel& transparentColor) {
    const RGBApixel p = *from(fromX, fromY);
    if (p.Red == transparentColor.Red && p.Green == transparentColor.Green && p.Blue == transparentColor.Blue) return;
    *to(toX, toY) = p;
}

namespace {

// Rows top..bottom (either order) and columns left..right of the source, to
// (toX, toY) on: clipped to the source, then to the room the destination has
// below and right of (toX, toY). Positions beyond the destination's first
// row or column land on it (clamped as GetPixel clamps). All in 64 bits, so
// that no argument can overflow the arithmetic.
void RangedCopy(BMP& from, int left, int right, int bottom, int top, BMP& to, int toX, int toY,
                const RGBApixel* transparent) {
    // t is the smaller of top and bottom, raised to 0, and b is the larger, cut to the source's
    // last row.
    const int64_t t = std::max<int64_t>(0, std::min(top, bottom));
    int64_t b = std::min<int64_t>(std::max(top, bottom), from.TellHeight() - 1);
    if (toY + (b - t) >= to.TellHeight()) b = int64_t(to.TellHeight()) - 1 + t - toY;
    if (b < t) return;
    const int64_t l = std::max(left, 0);
    int64_t r = std::min(right, from.TellWidth() - 1);
    // Example: source 100 wide, left 10, right 19, destination 8 wide, toX 3. Since 3 + 9 ≥ 8, r
    // becomes 8 − 1 + 10 − 3 = 14, and source columns 10..14 land on columns 3..7.
    if (toX + (r - l) >= to.TellWidth()) r = int64_t(to.TellWidth()) - 1 + l - toX;
    if (r < l) return;
    auto clampTo = [](int64_t v, int size) { return int(std::max<int64_t>(0, std::min<int64_t>(v, size - 1))); };
    for (int64_t j = t; j <= b; ++j) {
        const int dy = clampTo(toY + (j - t), to.TellHeight());
        for (int64_t i = l; i <= r; ++i) {
            const RGBApixel p = *from(int(i), int(j));
            if (transparent && p.Red == transparent->Red && p.Green == transparent->Green &&
                p.Blue == transparent->Blue)
                continue;
            *to(clampTo(toX + (i - l), to.TellWidth()), dy) = p;
        }
    }
}

}  // namespace

void RangedPixelToPixelCopy(BMP& from, int left, int right, int bottom, int top, BMP& to, int toX, int toY) {
    RangedCopy(from, left, right, bottom, top, to, toX, toY, nullptr);
}

void RangedPixelToPixelCopyTransparent(BMP& from, int left, int right, int bottom, int top, BMP& to, int toX,
                                       int toY, RGBApixel& transparentColor) {
    RangedCopy(from, left, right, bottom, top, to, toX, toY, &transparentColor);
}

bool CreateGrayscaleColorTable(BMP& image) {
    const int depth = image.TellBitDepth();
    if (depth > 8 || !image.colors_) return false;
    const int n = IntPow(2, depth);
    // Spreads the grey levels evenly from 0 to 255. At 4 bits the step is 255/15 = 17, giving 0,
    // 17, …, 255; at 8 bits the step is 1, and 1 bit gives 0 and 255. Any existing palette is
    // overwritten.
    const int step = depth == 1 ? 255 : 255 / (n - 1);
    for (int i = 0; i < n; ++i) {
        const uint8_t v = uint8_t((i * step) % 256);
        image.colors_[i] = RGBApixel{v, v, v, 0};
    }
    return true;
}

// Modes are case-insensitive. P scales both sides by newDimension percent. W and H set that side
// and scale the other to keep the ratio. F applies W or H to the longer side, H on a tie: 200×100
// with F and 50 gives 50×25.
bool Rescale(BMP& image, char mode, int newDimension) {
    // The original is kept because SetSize discards the image's pixels.
    BMP old(image);
    mode = char(std::toupper(static_cast<unsigned char>(mode)));
    if (mode != 'P' && mode != 'W' && mode != 'H' && mode != 'F') return false;
    const int W = old.TellWidth(), H = old.TellHeight();
    if (mode == 'F') mode = W > H ? 'W' : 'H';
    int64_t newWidth = 0, newHeight = 0;
    if (mode == 'P') {
        newWidth = int64_t(std::floor(int64_t(W) * newDimension / 100.0));
        newHeight = int64_t(std::floor(int64_t(H) * newDimension / 100.0));
    } else if (mode == 'W') {
        newWidth = newDimension;
        newHeight = int64_t(std::floor(H * (double(newDimension) / W)));
    } else {
        newHeight = newDimension;
        newWidth = int64_t(std::floor(W * (double(newDimension) / H)));
    }
    // Sizes are clamped to at least 1, but SetSize can still refuse them, and then the image stays
    // unchanged.
    newWidth = std::max<int64_t>(1, std::min<int64_t>(newWidth, INT32_MAX));
    newHeight = std::max<int64_t>(1, std::min<int64_t>(newHeight, INT32_MAX));
    if (!image.SetSize(int(newWidth), int(newHeight))) return false;
    // The result is always 24-bit, with the palette dropped.
    image.SetBitDepth(24);

    const int NW = int(newWidth), NH = int(newHeight);
    auto channel = [](double v) { return uint8_t(int64_t(v) & 0xFF); };
    // Bilinear weights over four neighbours sum to 1. GetPixel clamps I+1 and J+1 at the right and
    // bottom edges.
    auto blend4 = [&](int I, int J, double fx, double fy) {
        const RGBApixel a = old.GetPixel(I, J), b = old.GetPixel(I + 1, J), c = old.GetPixel(I, J + 1),
                        d = old.GetPixel(I + 1, J + 1);
        auto mix = [&](double pa, double pb, double pc, double pd) {
            return ((pa * (1 - fx - fy + fx * fy) + pb * (fx - fx * fy)) + pc * (fy - fx * fy)) + pd * fx * fy;
        };
        return RGBApixel{channel(mix(a.Blue, b.Blue, c.Blue, d.Blue)), channel(mix(a.Green, b.Green, c.Green, d.Green)),
                         channel(mix(a.Red, b.Red, c.Red, d.Red)), 0};
    };
    auto blend2 = [&](RGBApixel a, RGBApixel b, double f) {
        return RGBApixel{channel(a.Blue * (1 - f) + b.Blue * f), channel(a.Green * (1 - f) + b.Green * f),
                         channel(a.Red * (1 - f) + b.Red * f), 0};
    };
    // Target positions map so that both ends line up. With W=4 and NW=7, i=3 gives tx = 3·3/6 =
    // 1.5, so I=1 and fx=0.5. The last column and row blend along one axis only, and the corner
    // copies the source corner.
    for (int j = 0; j < NH - 1; ++j) {
        const double ty = double(H - 1) * j / (NH - 1);
        const int J = int(std::floor(ty));
        const double fy = ty - J;
        for (int i = 0; i < NW - 1; ++i) {
            const double tx = double(W - 1) * i / (NW - 1);
            const int I = int(std::floor(tx));
            image.SetPixel(i, j, blend4(I, J, tx - I, fy));
        }
        image.SetPixel(NW - 1, j, blend2(old.GetPixel(W - 1, J), old.GetPixel(W - 1, J + 1), fy));
    }
    for (int i = 0; i < NW - 1; ++i) {
        const double tx = double(W - 1) * i / (NW - 1);
        const int I = int(std::floor(tx));
        image.SetPixel(i, NH - 1, blend2(old.GetPixel(I, H - 1), old.GetPixel(I + 1, H - 1), tx - I));
    }
    image.SetPixel(NW - 1, NH - 1, old.GetPixel(W - 1, H - 1));
    return true;
}
