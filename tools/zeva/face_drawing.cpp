/*
 * Draws red face boxes, green point crosses and yellow digit labels straight into a loaded
 * picture's pixel buffer. Each function builds a Canvas over the buffer from ZEVA_GetImageData and
 * draws nothing when no buffer comes back. Single pixels are set through Canvas::put, which clips
 * to the picture and turns callers' top-down y into a bottom-up row. Stroke widths grow with the
 * picture's smaller side through Canvas::thickness.
 */
#include "face_drawing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace cli {
namespace {

struct Canvas {
    unsigned char* pixels = nullptr;
    int width = 0, height = 0, scanLine = 0, bpp = 0;

    explicit Canvas(ZEVA_ImageHandle image) {
        ZEVA_PIXEL_LAYOUT layout = ZEVA_LAYOUT_RGB24;
        if (ZEVA_GetImageData(image, &pixels, &width, &height, &scanLine, &layout) != ZEVA_SUCCESS) pixels = nullptr;
        // Any layout other than grey or RGBA is treated as three bytes a pixel; for RGBA the
        // fourth byte is never written.
        bpp = layout == ZEVA_LAYOUT_GREY8 ? 1 : layout == ZEVA_LAYOUT_RGBA32 ? 4 : 3;
    }
    // Rows are stored bottom-up.
    void put(int x, int y, unsigned char r, unsigned char g, unsigned char b) {
        if (!pixels || x < 0 || y < 0 || x >= width || y >= height) return;
        unsigned char* p = pixels + int64_t(height - 1 - y) * scanLine + int64_t(x) * bpp;
        if (bpp == 1) {
            // A grey picture gets the brighter of red and green, so red, green and yellow marks
            // all come out as 255.
            p[0] = std::max(r, g);
            return;
        }
        p[0] = r;
        p[1] = g;
        p[2] = b;
    }
    // One extra pixel per 300 of the smaller side: a 600 x 400 picture gives 400 / 300 + 1 = 2.
    int thickness() const { return std::max(1, std::min(width, height) / 300 + 1); }
};

}  // namespace

void draw_face(ZEVA_ImageHandle image, const TFacePosition& face) {
    Canvas c(image);
    if (!c.pixels) return;
    const double a = face.rotation * 3.14159265358979 / 180.0, half = face.width / 2.0;
    // A positive rotation turns the face counter-clockwise in the picture.
    const double cs = std::cos(a), sn = std::sin(a);
    auto corner = [&](double u, double v, double& x, double& y) {
        x = face.centerX + u * cs + v * sn;
        y = face.centerY - u * sn + v * cs;
    };
    const double us[4] = {-half, half, half, -half}, vs[4] = {-half, -half, half, half};
    const int t = c.thickness();
    for (int e = 0; e < 4; ++e) {
        double x0, y0, x1, y1;
        corner(us[e], vs[e], x0, y0);
        corner(us[(e + 1) % 4], vs[(e + 1) % 4], x1, y1);
        // One step per pixel of the longer axis; with s running to steps inclusive, both corners
        // are drawn, so a 100-pixel edge gives 102 points.
        const int steps = int(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0))) + 1;
        // An edge spanning more than 100000 pixels is left undrawn rather than plotted point by
        // point.
        if (steps > 100000) continue;
        for (int s = 0; s <= steps; ++s) {
            const int x = int(std::lround(x0 + (x1 - x0) * s / steps)), y = int(std::lround(y0 + (y1 - y0) * s / steps));
            for (int dy = 0; dy < t; ++dy)
                for (int dx = 0; dx < t; ++dx) c.put(x + dx, y + dy, 255, 0, 0);
        }
    }
}

void draw_points(ZEVA_ImageHandle image, const TPoint* points, int count) {
    Canvas c(image);
    if (!c.pixels) return;
    // The arms reach thickness + 1 pixels each way, so at thickness 2 each cross spans 7 pixels.
    const int r = c.thickness() + 1;
    for (int i = 0; i < count; ++i)
        for (int d = -r; d <= r; ++d) {
            c.put(points[i].x + d, points[i].y, 0, 255, 0);
            c.put(points[i].x, points[i].y + d, 0, 255, 0);
        }
}

void draw_label(ZEVA_ImageHandle image, int x, int y, const std::string& text) {
    // 3 x 5 glyphs of the digits, '-' and '/', one row of 3 bits a line.
    static const char* const kGlyphs = "0123456789-/";
    static const unsigned char kRows[12][5] = {
        {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7},
        {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}, {0, 0, 7, 0, 0}, {1, 1, 2, 4, 4}};
    Canvas c(image);
    if (!c.pixels) return;
    const int scale = c.thickness() + 1;
    for (size_t k = 0; k < text.size(); ++k) {
        const char* g = std::strchr(kGlyphs, text[k]);
        // A character without a glyph is skipped; for '\0' strchr finds the terminator, which the
        // second test rejects.
        if (!g || !*g) continue;
        const unsigned char* rows = kRows[g - kGlyphs];
        // Glyphs advance by four columns, three drawn and one gap, each column scale pixels wide.
        const int left = x + int(k) * 4 * scale;
        for (int r = 0; r < 5; ++r)
            for (int col = 0; col < 3; ++col)
                if (rows[r] & (4 >> col))
                    for (int dy = 0; dy < scale; ++dy)
                        for (int dx = 0; dx < scale; ++dx)
                            c.put(left + col * scale + dx, y + r * scale + dy, 255, 255, 0);
    }
}

}  // namespace cli
