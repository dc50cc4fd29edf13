/*
 * Turns eye points or a face position into an integer face frame, and measures how far apart two
 * tracked faces' frames lie. Both frame functions compute in 64-bit integers and doubles and clamp
 * each result into int32 through the local clamp32 overloads.
 */
#include "tracker/face_geometry.h"

#include <cmath>
#include <cstdint>


namespace {

int32_t clamp32(double v) {
    // NaN compares unequal to itself and becomes 0.
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return int32_t(v);
}

int32_t clamp32(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
}

}  // namespace

int GetFaceFrame(const TPoint* points, int& x1, int& y1, int& x2, int& y2) {
    if (!points) return ZEVA_E_BAD_ARGUMENT;
    const int64_t ax = points[0].x, ay = points[0].y, bx = points[1].x, by = points[1].y;
    const float cx = float(ax + bx) / 2.0f;
    const float cy = float(ay + by) / 2.0f;
    const int64_t dx = bx - ax, dy = by - ay;
    // Host points span up to 2^32 a side: the squares are taken in double.
    const double d = std::trunc(std::sqrt(double(dx) * double(dx) + double(dy) * double(dy)));
    // Eyes at (100,100) and (160,100) give d 60 and centre (130,100). The offsets 86.4, 59.4 and
    // 113.4, truncated toward zero, give x 43..216 and y 40..213.
    int64_t fx1 = clamp32(double(cx) - 1.6 * d * 0.9);
    int64_t fy1 = clamp32(double(cy) - 1.1 * d * 0.9);
    int64_t fx2 = clamp32(double(cx) + 1.6 * d * 0.9);
    int64_t fy2 = clamp32(double(cy) + 2.1 * d * 0.9);
    // The frame is made square by moving the right or bottom edge of the longer side. In that
    // example both sides are 173, so fy2 stays 213.
    if (fx2 - fx1 <= fy2 - fy1) fy2 = fy1 + (fx2 - fx1);
    else fx2 = fx1 + (fy2 - fy1);
    x1 = clamp32(fx1);
    y1 = clamp32(fy1);
    x2 = clamp32(fx2);
    y2 = clamp32(fy2);
    return ZEVA_SUCCESS;
}

int GetFaceFrameByFacePosition(const TFacePosition* position, int& x1, int& y1, int& x2, int& y2) {
    if (!position) return ZEVA_E_BAD_ARGUMENT;
    const double w = position->width;
    const int64_t cx = position->centerX, cy = position->centerY;
    // Width 100 at (200,150) gives x 145..255 and y 110..220.
    x1 = clamp32(cx - int64_t(clamp32(0.55 * w)));
    y1 = clamp32(cy - int64_t(clamp32(0.4 * w)));
    x2 = clamp32(cx + int64_t(clamp32(0.55 * w)));
    y2 = clamp32(cy + int64_t(clamp32(0.7 * w)));
    return ZEVA_SUCCESS;
}

float FaceDistance(const FaceStruct& a, const FaceStruct& b) {
    const float wa = float(int64_t(a.x2) - a.x1), wb = float(int64_t(b.x2) - b.x1);
    const float cxa = (float(a.x1) + float(a.x2)) / 2.0f, cya = (float(a.y1) + float(a.y2)) / 2.0f;
    const float cxb = (float(b.x1) + float(b.x2)) / 2.0f, cyb = (float(b.y1) + float(b.y2)) / 2.0f;
    const float dw = wa - wb, dx = cxa - cxb, dy = cya - cyb;
    return std::sqrt(dw * dw + dx * dx + dy * dy);
}
