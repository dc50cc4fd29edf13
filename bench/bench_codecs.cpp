// Loading a 12-megapixel JPEG and PNG through ZEVA_LoadImageFromFile
// against the bare decoders (libjpeg-turbo's and libpng's own decode of the
// same file into a plain RGB buffer), in the same run.
//
// The pictures are made here: testdata/group5.jpg upscaled bilinearly to
// 3000 x 4000 (a smooth synthetic picture when the photo is missing), then
// written to /tmp as a quality-90 JPEG and an 8-bit RGB PNG.
// Goal: the ZEVA_ times at most 1.15 x the bare decoders'.
//
//   bench_codecs --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <jpeglib.h>
#include <png.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "zeva.h"

namespace {

// 3000 x 4000 is 12,000,000 pixels; the item counts below are pixels.
constexpr int kWidth = 3000, kHeight = 4000;
const std::string kJpegPath = "/tmp/zeva-bench-12mp.jpg";
const std::string kPngPath = "/tmp/zeva-bench-12mp.png";

struct Picture {
    int width = 0, height = 0;
    // Interleaved RGB, 3 bytes a pixel, rows of width * 3 bytes.
    std::vector<uint8_t> rgb;  // top-down
};

// libjpeg-turbo's own decode of a file into an uninitialised RGB buffer.
bool DecodeJpegRaw(const std::string& path, std::unique_ptr<uint8_t[]>& rgb, int& width, int& height) {
    FILE* f = std::fopen(path.c_str(), "rb");
    // Returns false only when the file cannot be opened. Decoding errors go to libjpeg's standard
    // error manager, whose default handler ends the process.
    if (!f) return false;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    // Set between reading the header and starting the decompression, so that every input comes out
    // with three channels. The output sizes are only valid after jpeg_start_decompress.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    width = int(cinfo.output_width);
    height = int(cinfo.output_height);
    rgb.reset(new uint8_t[size_t(width) * height * 3]);
    JSAMPROW rows[16];
    // Asks for up to 16 rows a call, written straight into the buffer. jpeg_read_scanlines may
    // return fewer, and the next round restarts at output_scanline, so any shortfall is picked up.
    while (cinfo.output_scanline < cinfo.output_height) {
        const int first = int(cinfo.output_scanline), count = std::min(16, height - first);
        for (int k = 0; k < count; ++k) rows[k] = rgb.get() + size_t(first + k) * width * 3;
        jpeg_read_scanlines(&cinfo, rows, JDIMENSION(count));
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return true;
}

Picture DecodeJpegFile(const std::string& path) {
    Picture p;
    std::unique_ptr<uint8_t[]> rgb;
    // An unreadable file leaves the width at 0, which MakePicture takes as having no photo.
    if (!DecodeJpegRaw(path, rgb, p.width, p.height)) return p;
    p.rgb.assign(rgb.get(), rgb.get() + size_t(p.width) * p.height * 3);
    return p;
}

Picture MakePicture() {
    const Picture src = DecodeJpegFile(std::string(ZEVA_SHARED_DIR) + "/testdata/group5.jpg");
    Picture out;
    out.width = kWidth;
    out.height = kHeight;
    out.rgb.resize(size_t(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* d = &out.rgb[(size_t(y) * kWidth + x) * 3];
            // Synthetic picture: red rises with x, green with y, and blue is the low byte of x ^
            // y.
            if (src.width == 0) {
                d[0] = uint8_t(x * 255 / kWidth);
                d[1] = uint8_t(y * 255 / kHeight);
                d[2] = uint8_t((x ^ y) & 0xFF);
                continue;
            }
            // Maps pixel centres to source coordinates. With a 1500-wide source, x = 0 gives sx =
            // -0.25, which truncates to x0 = 0 with fx clamped to 0; x = 1 gives 0.25.
            const double sx = (x + 0.5) * src.width / kWidth - 0.5, sy = (y + 0.5) * src.height / kHeight - 0.5;
            // Clamping to width - 2 and height - 2 keeps x0 + 1 and y0 + 1 inside the source.
            const int x0 = std::max(0, std::min(src.width - 2, int(sx))), y0 = std::max(0, std::min(src.height - 2, int(sy)));
            const double fx = std::min(1.0, std::max(0.0, sx - x0)), fy = std::min(1.0, std::max(0.0, sy - y0));
            for (int c = 0; c < 3; ++c) {
                auto at = [&](int xx, int yy) { return double(src.rgb[(size_t(yy) * src.width + xx) * 3 + c]); };
                const double v = (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
                                 (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
                // The four weights sum to 1, so v stays within 0 to 255; adding 0.5 rounds to the
                // nearest value.
                d[c] = uint8_t(v + 0.5);
            }
        }
    return out;
}

void WriteJpeg(const Picture& p, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = JDIMENSION(p.width);
    cinfo.image_height = JDIMENSION(p.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    // Quality 90 with baseline forced, then rows are written one at a time from the top.
    jpeg_set_quality(&cinfo, 90, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // JSAMPROW is a non-const pointer; libjpeg only reads the row it is given.
        JSAMPROW row = const_cast<JSAMPROW>(p.rgb.data() + size_t(cinfo.next_scanline) * p.width * 3);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(f);
}

void WritePng(const Picture& p, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    // 8-bit RGB without interlacing, the same layout as Picture, so each row is written as it
    // stands.
    png_set_IHDR(png, info, png_uint_32(p.width), png_uint_32(p.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < p.height; ++y) png_write_row(png, p.rgb.data() + size_t(y) * p.width * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

void MakeFiles() {
    const Picture p = MakePicture();
    // Both files come from the same picture, so the JPEG and PNG timings decode identical content.
    WriteJpeg(p, kJpegPath);
    WritePng(p, kPngPath);
}

void BM_ZevaLoadJpeg(benchmark::State& state) {
    for (auto _ : state) {
        ZEVA_ImageHandle h = 0;
        // Each iteration loads and frees one image, so the time covers allocation and release
        // along with the decode.
        if (ZEVA_LoadImageFromFile(&h, kJpegPath.c_str()) != ZEVA_SUCCESS) state.SkipWithError("load failed");
        ZEVA_FreeImage(h);
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void BM_LibjpegTurboDecode(benchmark::State& state) {
    for (auto _ : state) {
        // A fresh buffer each iteration, released by unique_ptr when the iteration ends.
        std::unique_ptr<uint8_t[]> rgb;
        int w = 0, h = 0;
        if (!DecodeJpegRaw(kJpegPath, rgb, w, h)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(rgb.get());
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void BM_ZevaLoadPng(benchmark::State& state) {
    for (auto _ : state) {
        ZEVA_ImageHandle h = 0;
        if (ZEVA_LoadImageFromFile(&h, kPngPath.c_str()) != ZEVA_SUCCESS) state.SkipWithError("load failed");
        ZEVA_FreeImage(h);
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void BM_LibpngDecode(benchmark::State& state) {
    for (auto _ : state) {
        FILE* f = std::fopen(kPngPath.c_str(), "rb");
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, f);
        png_read_info(png, info);
        const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
        // The file was written as 8-bit RGB, so 3 bytes a pixel holds each row without libpng
        // transforms; the row pointers index one contiguous buffer.
        std::unique_ptr<uint8_t[]> rgb(new uint8_t[size_t(w) * h * 3]);
        std::vector<png_bytep> rows(h);
        for (png_uint_32 y = 0; y < h; ++y) rows[y] = rgb.get() + size_t(y) * w * 3;
        png_read_image(png, rows.data());
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        benchmark::DoNotOptimize(rgb.get());
    }
    // Items are pixels: iterations times 12,000,000.
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

// The machine is shared: compare the fastest repetitions. Run with
//   --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
double Fastest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

// Each bare decoder is registered just before the ZEVA_ loader for the same file. Every repetition
// runs for at least one second, and Fastest adds a "min" statistic across the repetitions.
BENCHMARK(BM_LibjpegTurboDecode)->Unit(benchmark::kMillisecond)->MinTime(1.0)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_ZevaLoadJpeg)->Unit(benchmark::kMillisecond)->MinTime(1.0)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_LibpngDecode)->Unit(benchmark::kMillisecond)->MinTime(1.0)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_ZevaLoadPng)->Unit(benchmark::kMillisecond)->MinTime(1.0)->ComputeStatistics("min", Fastest);

}  // namespace

int main(int argc, char** argv) {
    // The files are written before the library is initialised and before any benchmark runs, and
    // they are removed once it has been finalised.
    MakeFiles();
    ZEVA_Initialize();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ZEVA_Finalize();
    std::remove(kJpegPath.c_str());
    std::remove(kPngPath.c_str());
    return 0;
}
