/*
 * Builds the inputs and checks that the image tests use: a temporary directory that is removed
 * with its contents when it goes out of scope, whole-file read and write, a repeatable pixel
 * pattern, a byte-wise comparison, and in-memory encoders. The encoders cover baseline JPEG with
 * optional APP1 markers, progressive greyscale JPEG with one scan band per coefficient, PNG built
 * from a PngSpec, and a minimal EXIF block holding only an orientation. Each encoder writes to
 * memory, through libjpeg's jpeg_mem_dest or a libpng write callback, and returns the bytes as a
 * vector.
 */
#include "image_fixtures.h"
#include "temp_files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <jpeglib.h>
#include <png.h>

namespace fixtures {

// Throws when MakeTempDir returns an empty path, so a TempDir that exists always names a
// directory.
TempDir::TempDir() {
    dir_ = MakeTempDir("zeva-image-test");
    if (dir_.empty()) throw std::runtime_error("mkdtemp failed");
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Unequal sizes start at 256, above any possible byte difference, so a length mismatch always
    // counts as worse than any pixel error; bytes are compared over the shorter length only.
    int worst = a.size() == b.size() ? 0 : 256;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector, because both iterators are already at
    // end.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> Pattern(int width, int height, int channels) {
    std::vector<uint8_t> p(size_t(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                p[(size_t(y) * width + x) * channels + c] = uint8_t(x * 7 + y * 13 + c * 61 + (x * y) % 5);
    return p;
}

std::vector<uint8_t> EncodeJpeg(int width, int height, int components, const std::vector<uint8_t>& pixels,
                                int quality, const std::vector<uint8_t>& app1, const std::vector<uint8_t>& extraApp1) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = components;
    // Two-component input has no libjpeg colour space, so it is passed as JCS_UNKNOWN.
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_UNKNOWN;
    jpeg_set_defaults(&cinfo);
    // The JFIF header is left out whenever an APP1 payload is given or the input has two
    // components.
    cinfo.write_JFIF_header = app1.empty() && components != 2 ? TRUE : FALSE;
    jpeg_set_quality(&cinfo, quality, TRUE);
    // Full-resolution chroma keeps the colour error of the round trips small.
    for (int c = 0; c < cinfo.num_components; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    jpeg_start_compress(&cinfo, TRUE);
    // JPEG_APP0 + 1 is the APP1 marker; the extra payload is written after the first one.
    if (!app1.empty()) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, app1.data(), unsigned(app1.size()));
    if (!extraApp1.empty()) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, extraApp1.data(), unsigned(extraApp1.size()));
    for (int y = 0; y < height; ++y) {
        // libjpeg takes non-const rows but only reads input scanlines.
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + size_t(y) * width * components);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // jpeg_mem_dest allocates its buffer with malloc, so the bytes are copied out and the buffer
    // is freed.
    std::vector<uint8_t> bytes(out, out + outSize);
    std::free(out);
    return bytes;
}

std::vector<uint8_t> EncodeProgressiveGreyJpeg(int width, int height, const std::vector<uint8_t>& pixels,
                                               int pointTransform) {
    // Every coefficient gets its own band, first at the point transform and
    // then refined bit by bit: 11 scans per coefficient at transform 10.
    std::vector<jpeg_scan_info> script;
    auto scan = [&](int ss, int se, int ah, int al) {
        jpeg_scan_info s{};
        s.comps_in_scan = 1;
        s.component_index[0] = 0;
        s.Ss = ss, s.Se = se, s.Ah = ah, s.Al = al;
        script.push_back(s);
    };
    // The DC band is sent first at Al = pointTransform, then refined down to Al 0; at transform 2
    // that is 3 scans per band and 192 in all.
    scan(0, 0, 0, pointTransform);
    for (int al = pointTransform - 1; al >= 0; --al) scan(0, 0, al + 1, al);
    for (int k = 1; k < 64; ++k) {
        scan(k, k, 0, pointTransform);
        for (int al = pointTransform - 1; al >= 0; --al) scan(k, k, al + 1, al);
    }

    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    // The script vector must outlive jpeg_finish_compress; it lives until the function returns.
    cinfo.scan_info = script.data();
    cinfo.num_scans = int(script.size());
    jpeg_start_compress(&cinfo, TRUE);
    for (int y = 0; y < height; ++y) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + size_t(y) * width);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> bytes(out, out + outSize);
    std::free(out);
    return bytes;
}

namespace {
// libpng write callback: appends each chunk to the vector that png_set_write_fn registered as the
// io pointer.
void AppendToVector(png_structp png, png_bytep data, size_t length) {
    auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    v->insert(v->end(), data, data + length);
}
// Output goes straight into the vector, so there is nothing to flush.
void NoFlush(png_structp) {}
}  // namespace

std::vector<uint8_t> EncodePng(const PngSpec& spec) {
    std::vector<uint8_t> bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by longjmp to this point, where the structs are destroyed before the
    // throw.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("png encode failed");
    }
    png_set_write_fn(png, &bytes, AppendToVector, NoFlush);
    png_set_IHDR(png, info, png_uint_32(spec.width), png_uint_32(spec.height), spec.bitDepth, spec.colorType,
                 spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette;
    // The palette is flat RGB triples; a trailing incomplete triple is ignored.
    for (size_t i = 0; i + 2 < spec.palette.size(); i += 3)
        palette.push_back(png_color{spec.palette[i], spec.palette[i + 1], spec.palette[i + 2]});
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), int(palette.size()));
    if (!spec.trnsAlpha.empty())
        png_set_tRNS(png, info, spec.trnsAlpha.data(), int(spec.trnsAlpha.size()), nullptr);
    png_write_info(png, info);
    // Row stride is the total row bytes divided by the height, so rows must hold height rows of
    // equal length.
    const size_t rowBytes = spec.rows.size() / size_t(spec.height);
    std::vector<png_bytep> rows(size_t(spec.height));
    for (int y = 0; y < spec.height; ++y) rows[size_t(y)] = const_cast<png_bytep>(spec.rows.data() + y * rowBytes);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

std::vector<uint8_t> ExifOrientationPayload(int orientation, bool bigEndian) {
    // The "Exif" tag and two zero bytes come first, then a TIFF header and one IFD, 32 bytes in
    // all.
    std::vector<uint8_t> p = {'E', 'x', 'i', 'f', 0, 0};
    auto put16 = [&](unsigned v) {
        if (bigEndian) {
            p.push_back(uint8_t(v >> 8));
            p.push_back(uint8_t(v));
        } else {
            p.push_back(uint8_t(v));
            p.push_back(uint8_t(v >> 8));
        }
    };
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) p.push_back(uint8_t(bigEndian ? v >> (24 - 8 * i) : v >> (8 * i)));
    };
    // "II" or "MM" sets the byte order that put16 and put32 follow for the rest of the block.
    p.push_back(bigEndian ? 'M' : 'I');
    p.push_back(bigEndian ? 'M' : 'I');
    put16(42);
    put32(8);       // IFD0 right after the header
    put16(1);       // one entry
    put16(0x0112);  // Orientation
    put16(3);       // SHORT
    put32(1);       // count
    // The SHORT value fills the first half of the entry's 4-byte value field, and the zero after
    // it pads the rest.
    put16(unsigned(orientation));
    put16(0);
    put32(0);  // no next IFD
    return p;
}

}  // namespace fixtures
