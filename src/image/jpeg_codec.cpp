// JPEG decoding and encoding of TIppiImage over libjpeg (6b interface).
//
// libjpeg reports errors through an error manager whose exit method jumps
// back to the codec (setjmp/longjmp). Every function that holds the jump
// point keeps only trivially destructible state in its frame; memory that
// must outlive a jump comes from libjpeg's own pools and is released with
// the decompressor or compressor.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "image/decode_limits.h"
#include "image/regular_file.h"
#include "image/ippi_image.h"
#include "imaging/imaging.h"

namespace {

struct JpegErrorManager {
    jpeg_error_mgr pub;
    jmp_buf returnPoint;
};

void my_error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    std::longjmp(err->returnPoint, 1);
}
void my_emit_message(j_common_ptr, int) {}
void my_output_message(j_common_ptr) {}

jpeg_error_mgr* InstallErrorManager(JpegErrorManager* err) {
    jpeg_std_error(&err->pub);
    err->pub.error_exit = my_error_exit;
    err->pub.emit_message = my_emit_message;
    err->pub.output_message = my_output_message;
    return &err->pub;
}

// ---- memory source: hands libjpeg the caller's bytes without copying them
struct MemorySource {
    jpeg_source_mgr pub;
    const JOCTET* next;  // first byte not yet handed to libjpeg
    int64_t remaining;   // bytes not yet handed to libjpeg
    bool started;        // nothing handed out yet
};

const JOCTET kEndOfImage[2] = {0xFF, 0xD9};

void init_source(j_decompress_ptr cinfo) { reinterpret_cast<MemorySource*>(cinfo->src)->started = true; }

boolean fill_input_buffer(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<MemorySource*>(cinfo->src);
    if (src->remaining > 0) {
        const int64_t chunk = src->remaining < (int64_t(1) << 30) ? src->remaining : (int64_t(1) << 30);
        src->pub.next_input_byte = src->next;
        src->pub.bytes_in_buffer = size_t(chunk);
        src->next += chunk;
        src->remaining -= chunk;
        src->started = false;
        return TRUE;
    }
    if (src->started) return FALSE;  // empty data: ends in a library error
    // Data that ends early: an end-of-image marker lets libjpeg finish the
    // picture itself.
    src->pub.next_input_byte = kEndOfImage;
    src->pub.bytes_in_buffer = 2;
    return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
    auto* src = reinterpret_cast<MemorySource*>(cinfo->src);
    if (count <= 0) return;
    if (size_t(count) > src->pub.bytes_in_buffer) {
        int64_t beyond = int64_t(count) - int64_t(src->pub.bytes_in_buffer);
        src->pub.bytes_in_buffer = 0;
        if (beyond > src->remaining) beyond = src->remaining > 0 ? src->remaining : 0;
        src->next += beyond;
        src->remaining -= beyond;
        if (src->remaining == 0) src->started = false;
    } else {
        src->pub.next_input_byte += count;
        src->pub.bytes_in_buffer -= size_t(count);
    }
}

void term_source(j_decompress_ptr) {}

void InstallMemorySource(j_decompress_ptr cinfo, const unsigned char* data, unsigned int length) {
    auto* src = static_cast<MemorySource*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(MemorySource)));
    src->pub.init_source = init_source;
    src->pub.fill_input_buffer = fill_input_buffer;
    src->pub.skip_input_data = skip_input_data;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = term_source;
    src->pub.next_input_byte = nullptr;
    src->pub.bytes_in_buffer = 0;
    src->next = data;
    src->remaining = data ? int64_t(length) : 0;
    src->started = true;
    cinfo->src = &src->pub;
}

// A progressive file may hold any number of scans, and each one makes the
// decoder pass over the whole picture again: a few megabytes can cost
// minutes of processor time. Files with more scans than any real encoder
// writes are refused, as libjpeg-turbo's own tools do.
constexpr int kMaxScans = 500;

void limit_scans(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) my_error_exit(cinfo);
}

void InstallScanLimit(j_decompress_ptr cinfo) {
    auto* progress = static_cast<jpeg_progress_mgr*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(jpeg_progress_mgr)));
    std::memset(progress, 0, sizeof *progress);
    progress->progress_monitor = limit_scans;
    cinfo->progress = progress;
}


// Decodes the stream the decompressor has been given into img. May leave
// by longjmp; holds nothing that needs destruction. The caller releases the
// decompressor.
int DecodeInto(TIppiImage& img, j_decompress_ptr cinfo) {
    InstallScanLimit(cinfo);
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return -1;
    if (img.mode != TIM_GRAY_8U && img.mode != TIM_RGB_8U && img.mode != TIM_RGBA_8U) return -1;

    // The library's default output decides what the file is.
    jpeg_calc_output_dimensions(cinfo);
    const int components = cinfo->output_components;
    if (components != 1 && components != 3 && components != 4) {
        img.FreeImage();
        return -2;
    }
    const int bpp = BytesPerPixel(img.mode);
    if (!zeva::decode_size_allowed(cinfo->output_width, cinfo->output_height, bpp)) return -1;
    cinfo->mem->max_memory_to_use = long(zeva::decode_byte_limit());

    // Let libjpeg write straight into the image rows where it can produce
    // the image's layout itself; otherwise convert one row at a time.
    const J_COLOR_SPACE defaultSpace = cinfo->out_color_space;
    bool direct = false;
    if (defaultSpace == JCS_GRAYSCALE || defaultSpace == JCS_RGB) {
        if (img.mode == TIM_RGB_8U) {
            cinfo->out_color_space = JCS_RGB;
            direct = true;
        } else if (img.mode == TIM_RGBA_8U) {
            cinfo->out_color_space = JCS_EXT_RGBA;  // alpha written as 255
            direct = true;
        } else if (defaultSpace == JCS_GRAYSCALE) {
            direct = true;
        }
    }
    if (!jpeg_start_decompress(cinfo)) return -1;
    if (direct && cinfo->output_components != bpp) return -1;
    if (!img.AllocNew(int(cinfo->output_width), int(cinfo->output_height))) return -1;

    const int height = int(cinfo->output_height);
    const int width = int(cinfo->output_width);
    if (direct) {
        constexpr int kBatch = 16;
        JSAMPROW rows[kBatch];
        while (cinfo->output_scanline < cinfo->output_height) {
            const int first = int(cinfo->output_scanline);
            const int count = (height - first) < kBatch ? (height - first) : kBatch;
            for (int k = 0; k < count; ++k) rows[k] = img.PictureRow(first + k);
            if (jpeg_read_scanlines(cinfo, rows, JDIMENSION(count)) == 0) return -1;
        }
    } else {
        JSAMPARRAY sample = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                        JDIMENSION(width * components), 1);
        while (cinfo->output_scanline < cinfo->output_height) {
            const int y = int(cinfo->output_scanline);
            if (jpeg_read_scanlines(cinfo, sample, 1) != 1) return -1;
            const uint8_t* s = sample[0];
            uint8_t* d = img.PictureRow(y);
            if (img.mode == TIM_GRAY_8U) {
                if (components == 1) std::memcpy(d, s, size_t(width));
                else
                    imaging::rgb_to_grey_fixed(s, width * components, components, d, width, imaging::Size{width, 1});
            } else {
                for (int x = 0; x < width; ++x, s += components, d += bpp) {
                    d[0] = s[0];
                    d[1] = components == 1 ? s[0] : s[1];
                    d[2] = components == 1 ? s[0] : s[2];
                }
            }
        }
    }
    jpeg_finish_decompress(cinfo);
    return 0;
}

// One row of the picture as RGB for the encoder.
const uint8_t* RgbRow(const TIppiImage& img, int y, uint8_t* scratch) {
    const uint8_t* s = img.PictureRow(y);
    const int w = img.width;
    switch (img.mode) {
        case TIM_RGB_8U: return s;
        case TIM_RGBA_8U:
            for (int x = 0; x < w; ++x, s += 4) std::memcpy(scratch + 3 * int64_t(x), s, 3);
            return scratch;
        case TIM_GRAY_8U:
            for (int x = 0; x < w; ++x) scratch[3 * int64_t(x)] = scratch[3 * int64_t(x) + 1] = scratch[3 * int64_t(x) + 2] = s[x];
            return scratch;
        default: std::memset(scratch, 0, size_t(w) * 3); return scratch;  // float images are saved black
    }
}

int EncodeRows(const TIppiImage& img, j_compress_ptr cinfo, FILE* file, int quality) {
    jpeg_stdio_dest(cinfo, file);
    cinfo->image_width = JDIMENSION(img.width);
    cinfo->image_height = JDIMENSION(img.height);
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    JSAMPARRAY scratch = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                      JDIMENSION(img.width * 3), 1);
    for (int y = 0; y < img.height; ++y) {
        JSAMPROW row = const_cast<JSAMPROW>(RgbRow(img, y, scratch[0]));
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    return 0;
}

}  // namespace

int TIppiImage::LoadFromJpegBuffer(unsigned char* bytes, unsigned int length) {
    jpeg_decompress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    JpegErrorManager err;
    cinfo.err = InstallErrorManager(&err);
    if (setjmp(err.returnPoint)) {
        jpeg_destroy_decompress(&cinfo);
        return -1;
    }
    jpeg_create_decompress(&cinfo);
    InstallMemorySource(&cinfo, bytes, length);
    const int result = DecodeInto(*this, &cinfo);
    jpeg_destroy_decompress(&cinfo);
    return result;
}

int TIppiImage::LoadFromJpegFile(void* path, char /*wide*/) {
    FILE* file = zeva::open_regular_file(static_cast<const char*>(path));
    if (!file) return -1;
    jpeg_decompress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    JpegErrorManager err;
    cinfo.err = InstallErrorManager(&err);
    if (setjmp(err.returnPoint)) {
        jpeg_destroy_decompress(&cinfo);
        std::fclose(file);
        return -1;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    const int result = DecodeInto(*this, &cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    return result;
}

int TIppiImage::SaveToJpegFile(void* path, char wide, int quality) {
    if (wide != 0 || !path || !HasPixels()) return -1;
    FILE* file = std::fopen(static_cast<const char*>(path), "wb");
    if (!file) return -1;
    jpeg_compress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    JpegErrorManager err;
    cinfo.err = InstallErrorManager(&err);
    if (setjmp(err.returnPoint)) {
        jpeg_destroy_compress(&cinfo);
        std::fclose(file);
        return -1;
    }
    jpeg_create_compress(&cinfo);
    EncodeRows(*this, &cinfo, file, quality);
    jpeg_destroy_compress(&cinfo);
    return std::fclose(file) == 0 ? 0 : -1;
}
