/*
 * Turns a grey crop into circular local-binary-pattern code images, one per filter description.
 * filterImageByDescription16 may rescale the crop, calcLBP16 codes it through Calc_LBP_gender,
 * which spreads bands of rows over the thread pool, and addBorder16 pads the result into a
 * Transformer16. Code images take the stride to equal the width, as ImageBuf::resize and FromImage
 * set it.
 */
#include "attributes/lbp_codes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "frame/saturate.h"
#include "pool/parallel_for.h"
#include "zeva.h"

namespace {

// Codes of rows y0..y1-1, the circle's sample offsets given.
void lbp_rows(const unsigned char* pixels, int* codes, int width, int height, const std::vector<float>& dx,
              const std::vector<float>& dy, int y0Row, int y1Row) {
    const int samples = int(dx.size());
    auto I = [&](int x, int y) { return float(pixels[size_t(y) * size_t(width) + size_t(x)]); };
    for (int y = y0Row; y < y1Row; ++y) {
        for (int x = 0; x < width; ++x) {
            const float c = I(x, y);
            int code = 0;
            for (int k = 0; k < samples; ++k) {
                const float sx = dx[size_t(k)] + float(x) + 0.000001f;
                const float sy = dy[size_t(k)] + float(y) + 0.000001f;
                const int ix = zeva::saturate_int(sx), iy = zeva::saturate_int(sy);
                // Samples outside the image are clamped to its edge pixels, so a sample past the
                // border reads the nearest edge value; a negative index also pins the second
                // neighbour to 0.
                const int x0 = std::clamp(ix, 0, width - 1);
                const int x1 = ix < 0 ? 0 : std::min(ix + 1, width - 1);
                const int y0 = std::clamp(iy, 0, height - 1);
                const int y1 = iy < 0 ? 0 : std::min(iy + 1, height - 1);
                const float fx = sx - float(ix), fy = sy - float(iy);
                // Bilinear sample, factored so that equal neighbours give
                // exactly their value (a flat area codes as 0).
                const float top = I(x0, y0) + fx * (I(x1, y0) - I(x0, y0));
                const float bottom = I(x0, y1) + fx * (I(x1, y1) - I(x0, y1));
                const float v = top + fy * (bottom - top);
                // Bit k is set only when the sample is brighter than the centre by more than the
                // tolerance; no bit is set from the 32nd sample on, which keeps the shift inside
                // an int.
                if (v > c + 0.000001f && k < 31) code |= 1 << k;
            }
            codes[size_t(y) * size_t(width) + size_t(x)] = code;
        }
    }
}

// Rows a band of the parallel loop holds: a face crop's codes are about half
// a millisecond of its attribute request on one thread.
constexpr int kLbpBandRows = 8;

}  // namespace

void Calc_LBP_gender(const unsigned char* pixels, int* codes, int width, int height, int samples, float radius,
                     float startAngle, int) {
    if (width < 1 || height < 1) return;
    // Zeroed first, so a sample count below 1 leaves an all-zero code image.
    std::fill(codes, codes + size_t(width) * size_t(height), 0);
    if (samples < 1) return;
    // The circle's offsets depend on k only: one sine and cosine per sample.
    std::vector<float> dx(static_cast<size_t>(samples)), dy(static_cast<size_t>(samples));
    for (int k = 0; k < samples; ++k) {
        const float f = float(k) / float(samples);
        // theta = 2*pi*k/samples + startAngle + pi/2. With startAngle 0 and radius 2.69, sample 0
        // sits at dx 0 and dy 2.69, which is below the centre because rows run top down.
        const float theta = (f + f) * 3.1415927f + (startAngle + 1.5707964f);
        dx[size_t(k)] = std::cos(theta) * radius;
        dy[size_t(k)] = std::sin(theta) * radius;
    }
    // Bands of rows on the pool: the faces of a tracker frame are analysed
    // at once, and a thread without a face of its own takes some.
    struct _TaskRunner_ : mt_Task {
        const unsigned char* pixels;
        int* codes;
        int width, height;
        const std::vector<float>&dx, &dy;
        _TaskRunner_(const unsigned char* p, int* c, int w, int h, const std::vector<float>& x,
                     const std::vector<float>& y)
            : pixels(p), codes(c), width(w), height(h), dx(x), dy(y) {}
        // Bands write disjoint rows and only read the shared pixels and offsets, so they need no
        // locking.
        void run(int band) override {
            const int first = band * kLbpBandRows;
            lbp_rows(pixels, codes, width, height, dx, dy, first, std::min(height, first + kLbpBandRows));
        }
    } runner(pixels, codes, width, height, dx, dy);
    // The band count rounds up: 128 rows give 16 bands, and 13 rows give 2, the second covering
    // rows 8 to 12 through the min in run.
    runner.execute(0, (height + kLbpBandRows - 1) / kLbpBandRows);
}

int calcLBP16(const ByteImageBuf& in, int samples, float radius, float startAngle, CodeImageBuf& out) {
    out.resize(in.width, in.height);
    // A pixel buffer shorter than width times height leaves the zeroed output of resize; the
    // result is always 0.
    if (in.pixels.size() >= size_t(in.width) * size_t(in.height) && in.width > 0 && in.height > 0)
        Calc_LBP_gender(in.pixels.data(), out.pixels.data(), in.width, in.height, samples, radius, startAngle, 0);
    return 0;
}

int addBorder16(const CodeImageBuf& in, int border, CodeImageBuf& out) {
    const int w = in.width, h = in.height;
    if (w < 1 || h < 1) {
        out.resize(0, 0);
        return 0;
    }
    // Each side grows by the border and repeats the nearest edge code: a 128 x 128 image with
    // border 15 becomes 158 x 158, and out(0, 0) and out(157, 0) hold in(0, 0) and in(127, 0).
    out.resize(w + 2 * border, h + 2 * border);
    for (int y = 0; y < out.height; ++y) {
        const int sy = std::clamp(y - border, 0, h - 1);
        for (int x = 0; x < out.width; ++x) out.at(x, y) = in.at(std::clamp(x - border, 0, w - 1), sy);
    }
    return 0;
}

int discretize16(const FloatImageBuf& in, int factor, CodeImageBuf& out) {
    out.resize(in.width, in.height);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) out.at(x, y) = zeva::saturate_int(double(in.at(x, y)) * factor);
    return 0;
}

namespace {

// Scales a grey buffer through temporary image handles; frees them always.
int scale_buffer(const ByteImageBuf& in, float scale, ByteImageBuf& out) {
    ZEVA_ImageHandle src = 0, dst = 0;
    // An empty buffer still goes through an empty image handle, so the resize call decides the
    // outcome.
    int rc = in.pixels.empty()
                 ? ZEVA_CreateEmptyImage(&src)
                 : ZEVA_LoadImageFromBuffer(&src, in.pixels.data(), in.width, in.height, in.stride, ZEVA_LAYOUT_GREY8);
    if (rc != ZEVA_SUCCESS) return rc;
    rc = ZEVA_CreateEmptyImage(&dst);
    if (rc != ZEVA_SUCCESS) {
        ZEVA_FreeImage(src);
        return rc;
    }
    rc = ZEVA_ResizeImage(src, dst, double(scale));
    if (rc == ZEVA_SUCCESS) rc = out.FromImage(dst);
    ZEVA_FreeImage(dst);
    ZEVA_FreeImage(src);
    return rc;
}

}  // namespace

int filterImageByDescription16(const ByteImageBuf& in, const std::vector<FilterDesc>& descs,
                               std::vector<Transformer16>& out) {
    // Every entry starts as a default, so a skipped description leaves an empty image with codes
    // and wndx 0.
    out.assign(descs.size(), Transformer16());
    const ByteImageBuf copy = in;
    for (size_t i = 0; i < descs.size(); ++i) {
        const FilterDesc& d = descs[i];
        // These two checks only print, and the description is still coded.
        if (d.wndx > WNDX) std::printf("_x.wndx should be less than WNDX\n");
        if (d.wndx % 2 == 0) std::printf("_x.wndx should be odd\n");
        if (d.type != 0) {
            std::printf("only filter type=0 (LBP) is supported with filterImageByDescription16\n");
            continue;
        }
        ByteImageBuf scaled;
        const ByteImageBuf* work = &copy;
        // A scale within 0.00001 of 1 codes the copy without resizing it.
        if (std::fabs(d.scale - 1.f) >= 0.00001f) {
            const int rc = scale_buffer(copy, d.scale, scaled);
            if (rc != ZEVA_SUCCESS) return rc;
            work = &scaled;
        }
        CodeImageBuf codes;
        calcLBP16(*work, d.samples, d.radius, d.startAngle, codes);
        Transformer16& t = out[i];
        addBorder16(codes, WNDX, t.image);
        t.scale = d.scale;
        t.codes = d.codes;
        t.wndx = d.wndx;
    }
    return ZEVA_SUCCESS;
}

int getFeatureLen16(const std::vector<Transformer16>& list) {
    int n = 0;
    // For the built-in description this is 15 * 15 * 128 = 28800; skipped entries add 0.
    for (const Transformer16& t : list) n += t.wndx * t.wndx * t.codes;
    return n;
}
