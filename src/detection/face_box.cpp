/*
 * Computes box and eye geometry in int picture coordinates from a face's centre and width. Every
 * derived coordinate is first computed as a double and passes in_range() before saturate_int()
 * converts it.
 */
#include "detection/face_box.h"

#include <algorithm>
#include <cmath>

#include "frame/saturate.h"

namespace {

// Beyond this a box's corners or their differences could overflow an int.
constexpr double kCoordinateLimit = 1e9;

bool in_range(double v) { return std::isfinite(v) && std::fabs(v) <= kCoordinateLimit; }

}  // namespace

int FaceBoxAround(int W, int H, int cx, int cy, int w, int width, int height, double zoom, double shiftX,
                  double shiftY, FaceBox& box) {
    // Written as !(zoom > 0), this test rejects NaN zoom as well as zero or negative zoom.
    if (width <= 0 || height <= 0 || !(zoom > 0) || w <= 0 || W <= 0 || H <= 0) return ZEVA_E_BAD_ARGUMENT;
    if (!std::isfinite(shiftX) || !std::isfinite(shiftY)) return ZEVA_E_BAD_ARGUMENT;
    const double r = double(width) / double(height);
    // The shorter side gets factor 1 and the longer side gets the ratio; for example, width 3,
    // height 4 and w = 100 give r = 0.75, fx = 1 and fy = 1.333. The half-sides are then a = 60
    // and b = 80, a 120 by 160 box.
    const float fx = float(std::max(1.0, r)), fy = float(r < 1 ? 1.0 / r : 1.0);
    const double av = 0.6 * w * double(fx), bv = 0.6 * w * double(fy);
    if (!in_range(av) || !in_range(bv)) return ZEVA_E_BAD_ARGUMENT;
    const int a = zeva::saturate_int(av), b = zeva::saturate_int(bv);
    if (a < 1 || b < 1) return ZEVA_E_BAD_ARGUMENT;

    // A shift of 0.5 moves the centre by a, which is half the box's full width 2a.
    const double sxv = cx + shiftX * 2.0 * a, syv = cy + shiftY * 2.0 * b;
    if (!in_range(sxv) || !in_range(syv)) return ZEVA_E_BAD_ARGUMENT;
    const int sx = zeva::saturate_int(sxv), sy = zeva::saturate_int(syv);

    // Keep the centre in the picture; a box wider than about 1.2 pictures
    // is centred on it.
    const int gx = zeva::saturate_int(
        std::max(std::min(double(sx), (W - 1) - 0.83 * a), std::min(double(W / 2), 0.83 * a)));
    // The upper bound keeps the centre 0.83 half-sides from the far edge, and the lower bound
    // keeps it that far from the near edge. When 0.83 b exceeds H / 2, the lower bound H / 2 wins,
    // which centres the box.
    const int gy = zeva::saturate_int(
        std::max(std::min(double(sy), (H - 1) - 0.83 * b), std::min(double(H / 2), 0.83 * b)));

    // Shrink the box until it fits, and by the zoom.
    const float kx = std::min((float(gx) + 0.9f) / float(a), (float(W) - float(gx) - 0.1f) / float(a));
    // Each factor is the largest scale that keeps a half-side within the edge on that side of the
    // centre.
    const float ky = std::min((float(gy) + 0.9f) / float(b), (float(H) - float(gy) - 0.1f) / float(b));
    // One factor scales both half-sides, so shrinking keeps the requested aspect ratio.
    float k = std::min(kx, ky);
    if (1.0 / zoom < double(k)) k = float(1.0 / zoom);
    const int hx = zeva::saturate_int(k * float(a)), hy = zeva::saturate_int(k * float(b));

    box = {gx - hx, gy - hy, gx + hx, gy + hy};
    return ZEVA_SUCCESS;
}

int LocateFaceGeometry(const TFacePosition& face, FaceBox& box, TPoint& eye1, TPoint& eye2) {
    const double cx = face.centerX, cy = face.centerY, w = face.width;
    // The eye coordinates lie between these extremes, so checking the four box edges also covers
    // the eyes.
    const double values[] = {cx - 0.4 * w, cx + 0.4 * w, cy - 0.6 * w, cy + 0.6 * w};
    for (double v : values)
        if (!in_range(v)) return ZEVA_E_BAD_ARGUMENT;
    box = {zeva::saturate_int(cx - 0.4 * w), zeva::saturate_int(cy - 0.6 * w), zeva::saturate_int(cx + 0.4 * w),
           zeva::saturate_int(cy + 0.6 * w)};
    // For example, centre (200, 150) and width 100 give box (160, 90)–(240, 210) and eyes (180,
    // 140) and (220, 140).
    const int eyeY = zeva::saturate_int(cy - 0.1 * w);
    eye1 = {zeva::saturate_int(cx - 0.2 * w), eyeY};
    eye2 = {zeva::saturate_int(cx + 0.2 * w), eyeY};
    return ZEVA_SUCCESS;
}
