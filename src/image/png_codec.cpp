// PNG decoding and encoding of TIppiImage over libpng.
//
// The structures are created for the libpng the library is built against,
// with silent error and warning handlers; errors return through libpng's
// jump buffer to the codec, whose frames hold only trivially destructible
// state (buffers are malloc'ed and kept in volatile pointers).
//
// Decoding asks libpng's transforms for 8-bit samples in the image's own
// layout (palettes, low bit depths, 16-bit samples, transparency chunks and
// interlacing are expanded or reduced by libpng), so rows are decoded
// straight into the image buffer.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <png.h>

#include "image/decode_limits.h"
#include "image/ippi_image.h"
#include "image/regular_file.h"
#include "imaging/imaging.h"
#include "pool/large_buffers.h"

namespace {

void SilentError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void SilentWarning(png_structp, png_const_charp) {}

struct my_png_buffer_ {
    const unsigned char* data;
    uint64_t length;
    uint64_t offset;
};

}  // namespace

void png_memread_func(png_struct_def* png, unsigned char* out, size_t count) {
    auto* buffer = static_cast<my_png_buffer_*>(png_get_io_ptr(png));
    if (count > buffer->length - buffer->offset) png_error(png, "png_mem_read_func failed");
    std::memcpy(out, buffer->data + buffer->offset, count);
    buffer->offset += count;
}

namespace {


// Sets the transforms that turn any PNG into 8-bit samples of `channels`
// channels (1 grey, 3 RGB, 4 RGBA).
void RequestLayout(png_structp png, png_infop info, int colorType, int bitDepth, int channels) {
    if (bitDepth == 16) png_set_scale_16(png);
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    const bool isColour = (colorType & PNG_COLOR_MASK_COLOR) != 0;
    if (channels == 4) {
        if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
        if (!isColour) png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    } else {
        // Only when there is alpha to drop: every transform costs a pass
        // over each row.
        if ((colorType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS))
            png_set_strip_alpha(png);
        if (channels == 3 && !isColour) png_set_gray_to_rgb(png);
    }
    png_set_interlace_handling(png);
}

// Reads the header and the pixels of the stream libpng has been given.
// Result 0, -5 (header), -6 (pixels) or -7 (layout libpng could not make).
int DecodeStream(TIppiImage& img, png_structp png, png_infop info) {
    volatile int failure = -5;
    png_bytep* volatile rows = nullptr;
    uint8_t* volatile scratch = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        std::free(rows);
        large_buffers::release(scratch);
        return failure;
    }
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colorType = 0;
    png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, nullptr, nullptr, nullptr);
    const int bpp = BytesPerPixel(img.mode);
    const bool isColour = (colorType & PNG_COLOR_MASK_COLOR) != 0;
    // A colour picture for a grey image is decoded as RGB and converted.
    const int channels = (img.mode == TIM_GRAY_8U && isColour) ? 3 : bpp;
    // The image, and the RGB rows of a conversion, must fit the limit.
    if (!zeva::decode_size_allowed(width, height, bpp > channels ? bpp : channels)) return -5;

    const bool byteMode = img.mode == TIM_GRAY_8U || img.mode == TIM_RGB_8U || img.mode == TIM_RGBA_8U;
    if (!byteMode) return img.AllocNew(int(width), int(height)) ? 0 : -6;  // float images receive no rows
    RequestLayout(png, info, colorType, bitDepth, channels);
    png_read_update_info(png, info);
    const uint64_t rowBytes = png_get_rowbytes(png, info);
    if (png_get_bit_depth(png, info) != 8 || png_get_channels(png, info) != channels ||
        rowBytes != uint64_t(width) * uint64_t(channels))
        return -7;

    failure = -6;
    if (!img.AllocNew(int(width), int(height))) return -6;
    rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
    if (!rows) return -6;
    const bool direct = channels == bpp;
    if (!direct) {
        scratch = static_cast<uint8_t*>(large_buffers::allocate(size_t(rowBytes * height)));
        if (!scratch) {
            std::free(rows);
            return -6;
        }
    }
    for (png_uint_32 y = 0; y < height; ++y)
        rows[y] = direct ? img.PictureRow(int(y)) : scratch + uint64_t(y) * rowBytes;
    png_read_image(png, rows);

    if (!direct) {
        for (png_uint_32 y = 0; y < height; ++y) {
            const uint8_t* s = rows[y];
            uint8_t* d = img.PictureRow(int(y));
            imaging::rgb_to_grey_fixed(s, int(width) * 3, 3, d, int(width), imaging::Size{int(width), 1});
        }
    }
    std::free(rows);
    large_buffers::release(scratch);
    return 0;
}

// One row of the picture as RGBA for the encoder.
const uint8_t* RgbaRow(const TIppiImage& img, int y, uint8_t* scratch) {
    const uint8_t* s = img.PictureRow(y);
    const int w = img.width;
    switch (img.mode) {
        case TIM_RGBA_8U: return s;
        case TIM_RGB_8U:
            for (int x = 0; x < w; ++x, s += 3) {
                uint8_t* d = scratch + 4 * int64_t(x);
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
                d[3] = 255;
            }
            return scratch;
        case TIM_GRAY_8U:
            for (int x = 0; x < w; ++x) {
                uint8_t* d = scratch + 4 * int64_t(x);
                d[0] = d[1] = d[2] = s[x];
                d[3] = 255;
            }
            return scratch;
        default:  // float images are saved black and opaque
            for (int x = 0; x < w; ++x) {
                uint8_t* d = scratch + 4 * int64_t(x);
                d[0] = d[1] = d[2] = 0;
                d[3] = 255;
            }
            return scratch;
    }
}

int EncodeStream(const TIppiImage& img, png_structp png, png_infop info, FILE* file, uint8_t* scratch) {
    volatile int failure = -4;
    if (setjmp(png_jmpbuf(png))) return failure;
    png_init_io(png, file);
    failure = -5;
    png_set_IHDR(png, info, png_uint_32(img.width), png_uint_32(img.height), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    failure = -6;
    for (int y = 0; y < img.height; ++y) png_write_row(png, RgbaRow(img, y, scratch));
    failure = -7;
    png_write_end(png, nullptr);
    return 0;
}

png_structp CreateReadStruct() {
    return png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, SilentError, SilentWarning);
}

}  // namespace

int TIppiImage::LoadFromPngBuffer(unsigned char* bytes, unsigned int length) {
    if (!bytes || length < 8 || png_sig_cmp(bytes, 0, 8) != 0) return -1;
    png_structp png = CreateReadStruct();
    if (!png) return -2;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return -3;
    }
    my_png_buffer_ buffer{bytes, length, 0};
    png_set_read_fn(png, &buffer, png_memread_func);
    const int result = DecodeStream(*this, png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    return result;
}

int TIppiImage::LoadFromPngFile(void* path, char /*wide*/) {
    FILE* file = zeva::open_regular_file(static_cast<const char*>(path));
    if (!file) return -1;
    unsigned char signature[8];
    if (std::fread(signature, 1, 8, file) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
        std::fclose(file);
        return -2;
    }
    png_structp png = CreateReadStruct();
    if (!png) {
        std::fclose(file);
        return -3;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::fclose(file);
        return -4;
    }
    png_init_io(png, file);
    png_set_sig_bytes(png, 8);
    const int result = DecodeStream(*this, png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return result;
}

int TIppiImage::SaveToPngFile(void* path, char wide) {
    if (wide != 0 || !path || !HasPixels()) return -1;
    uint8_t* scratch = static_cast<uint8_t*>(std::malloc(size_t(width) * 4));
    if (!scratch) return -1;
    FILE* file = std::fopen(static_cast<const char*>(path), "wb");
    if (!file) {
        std::free(scratch);
        return -1;
    }
    int result = 0;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, SilentError, SilentWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png) result = -2;
    else if (!info) result = -3;
    else result = EncodeStream(*this, png, info, file, scratch);
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    if (std::fclose(file) != 0 && result == 0) result = -6;
    std::free(scratch);
    return result;
}
