/*
 * Builds the square, rotated face box for the recognition crop and cuts it out of the grey
 * picture. There are two geometries: seventy_point_geometry, from eye-contour means and points 3
 * and 4, and EyeCropGeometry, from eye centres 0 and 1. UsesSeventyPointCrop picks between them.
 * CropByAngle_Fixed_CNN copies a window around the turned box with replicated borders, rotates it
 * about the centre, cuts the box and resizes it to 96 x 96. MapPointsIntoTemplateCrop applies the
 * same turn and scale to points without touching pixels. Every conversion to int passes
 * trunc_to_int, and an unusable geometry is marked refused, so the crop then returns
 * ZEVA_E_BAD_ARGUMENT.
 */
#include "recognition/face_crop.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

constexpr float kPi = 3.1415927f;
// Coordinates beyond this magnitude (where floats stop holding every
// integer) cannot come from a picture the library can hold.
constexpr float kCoordinateLimit = 16777216.f;

// The eight points averaged into each eye centre by seventy_point_geometry.
const int kEyeContour0[8] = {23, 24, 27, 28, 35, 36, 37, 38};
const int kEyeContour1[8] = {25, 26, 31, 32, 39, 40, 41, 42};

// Truncation toward zero; false (and 0) for a value no picture coordinate
// can have, so that huge host points never reach an undefined conversion.
bool trunc_to_int(float v, int& out) {
    // Written as a negated comparison so that NaN fails too, since every comparison with NaN is
    // false.
    if (!(std::fabs(v) < kCoordinateLimit)) {
        out = 0;
        return false;
    }
    out = int(v);
    return true;
}
bool trunc_to_int(double v, int& out) {
    if (!(std::fabs(v) < double(kCoordinateLimit))) {
        out = 0;
        return false;
    }
    out = int(v);
    return true;
}

// Degrees, counted with y down: dy equal to dx gives 45.
float roll_angle(float dy, float dx) { return std::atan2(dy, dx) * 180.f / kPi; }

// The 70-point geometry on float points; false when a value is out of range.
bool seventy_point_geometry(const PointT<float>* p, CropGeometry& g) {
    // (ax, ay) becomes the mean of the second contour and (bx, by) the mean of the first.
    float ax = 0, ay = 0, bx = 0, by = 0;
    for (int i : kEyeContour1) {
        ax += p[i].x;
        ay += p[i].y;
    }
    for (int i : kEyeContour0) {
        bx += p[i].x;
        by += p[i].y;
    }
    ax *= 0.125f;
    ay *= 0.125f;
    bx *= 0.125f;
    by *= 0.125f;
    // The angle of the line from eye b to eye a.
    g.angle = roll_angle(ay - by, ax - bx);
    int mx = 0, my = 0;
    // ok stays false once any conversion fails, and the later conversions still run because each
    // call comes before the && ok.
    bool ok = trunc_to_int((ax + bx) * 0.5f, g.centerX) && trunc_to_int((ay + by) * 0.5f, g.centerY);
    ok = trunc_to_int((p[3].x + p[4].x) * 0.5f, mx) && ok;
    ok = trunc_to_int((p[3].y + p[4].y) * 0.5f, my) && ok;
    // The differences are taken in 64 bits so that their squares cannot overflow int.
    const int64_t ddx = int64_t(g.centerX) - mx, ddy = int64_t(g.centerY) - my;
    // A centre 48 pixels from the mouth midpoint gives f = 128, so half 64, upper 40 and side 128:
    // the box runs from centerX - 64 to centerX + 64 and from centerY - 40 to centerY + 88,
    // inclusive.
    const float f = std::sqrt(float(ddx * ddx + ddy * ddy)) * 128.f / 48.f;
    int half = 0, upper = 0, side = 0;
    ok = trunc_to_int(double(f) * 0.5, half) && trunc_to_int(f * 0.3125f, upper) && trunc_to_int(f, side) && ok;
    g.left = g.centerX - half;
    g.top = g.centerY - upper;
    g.right = g.left + side;
    g.bottom = g.top + side;
    return ok;
}

void to_float_points(const ZEVA_Features& points, PointT<float>* out) {
    for (int i = 0; i < ZEVA_FEATURE_POINT_COUNT; ++i) out[i] = {float(points[i].x), float(points[i].y)};
}

// Marks a geometry that cannot be cropped (CropByAngle refuses it).
void mark_refused(CropGeometry& g) {
    // A right of -1 against a left of 0 gives a width of 0, which CropByAngle_Fixed_CNN and
    // MapPointsIntoTemplateCrop reject.
    g.left = g.top = g.bottom = g.centerX = g.centerY = 0;
    g.right = -1;
}

}  // namespace

region InitRegion_CNN(float x, float y, float w, float h) { return {x, y, x + w, y, x + w, y + h, x, y + h}; }

void GetParameters_New_CNN(const PointT<float>* points, int& left, int& top, int& right, int& bottom, int& centerX,
                           int& centerY, float& angle) {
    CropGeometry g;
    if (!seventy_point_geometry(points, g)) mark_refused(g);
    left = g.left, top = g.top, right = g.right, bottom = g.bottom;
    centerX = g.centerX, centerY = g.centerY, angle = g.angle;
}

// Eyes 105 pixels apart on a level line give u of about 266.7, so upper 83, half 133, side 266 and
// angle 0.
CropGeometry EyeCropGeometry(const TPoint& eye0, const TPoint& eye1) {
    CropGeometry g;
    const float dx = float(eye1.x) - float(eye0.x);
    const float dy = float(eye1.y) - float(eye0.y);
    bool ok = trunc_to_int((float(eye1.x) + float(eye0.x)) * 0.5f, g.centerX);
    ok = trunc_to_int((float(eye1.y) + float(eye0.y)) * 0.5f, g.centerY) && ok;
    int dist = 0;
    // The eye distance is truncated to whole pixels before it is scaled.
    ok = trunc_to_int(std::sqrt(dx * dx + dy * dy), dist) && ok;
    const float u = float(dist) / 105.f * 100.f * 128.f / 48.f;
    int upper = 0, half = 0, side = 0;
    ok = trunc_to_int(0.3125f * u, upper) && trunc_to_int(double(u) * 0.5, half) && trunc_to_int(u, side) && ok;
    g.top = g.centerY - upper;
    g.bottom = g.top + side;
    g.left = g.centerX - half;
    g.right = g.left + side;
    g.angle = roll_angle(dy, dx);
    // Refused only at the end, so the box is overwritten but the angle stays as computed.
    if (!ok) mark_refused(g);
    return g;
}

// The first pass gives the centre and angle. The points are then turned by -angle about that
// centre so the eye line is level, and the second pass gives the box of the level points. A
// failure in either pass refuses the geometry.
CropGeometry SeventyPointCropGeometry(const ZEVA_Features& points) {
    PointT<float> p[ZEVA_FEATURE_POINT_COUNT];
    to_float_points(points, p);
    CropGeometry first;
    if (!seventy_point_geometry(p, first)) {
        mark_refused(first);
        return first;
    }
    const float theta = kPi * first.angle / 180.f;
    const float s = std::sin(theta), c = std::cos(theta);
    const float cx = float(first.centerX), cy = float(first.centerY);
    for (PointT<float>& q : p) {
        const float x = q.x - cx, y = q.y - cy;
        q = {x * c + y * s + cx, y * c - x * s + cy};
    }
    CropGeometry level;
    if (!seventy_point_geometry(p, level)) {
        mark_refused(first);
        return first;
    }
    first.left = level.left, first.top = level.top, first.right = level.right, first.bottom = level.bottom;
    return first;
}

bool UsesSeventyPointCrop(const ZEVA_Features& points, int count) {
    if (count != ZEVA_FEATURE_POINT_COUNT) return false;
    bool anySet = false;
    // Stops at the first of points 2..69 that is not at (0, 0).
    for (int i = 2; i < ZEVA_FEATURE_POINT_COUNT && !anySet; ++i) anySet = points[i].x != 0 || points[i].y != 0;
    if (!anySet) return false;
    // Sums in 64 bits and squares in double: host points are not bounded
    // (eyes 2^32 apart square beyond int64).
    const float mx = float(int64_t(points[0].x) + points[1].x) * 0.5f;
    const float my = float(int64_t(points[0].y) + points[1].y) * 0.5f;
    const int64_t ex = int64_t(points[1].x) - points[0].x, ey = int64_t(points[1].y) - points[0].y;
    const float r = 5.f * float(std::sqrt(double(ex) * double(ex) + double(ey) * double(ey)));
    const float d = r * r;
    for (int i = 2; i < ZEVA_FEATURE_POINT_COUNT; ++i) {
        const float dx = float(points[i].x) - mx, dy = float(points[i].y) - my;
        if (dx * dx + dy * dy > d) return false;
    }
    return true;
}

int CropByAngle_Fixed_CNN(TIppiImage& grey, int left, int top, int right, int bottom, int centerX, int centerY,
                          float angle, TIppiImage& crop, double& scaleX, double& scaleY, region* outline) {
    const int64_t w = int64_t(right) - left + 1, h = int64_t(bottom) - top + 1;
    // A 640 x 480 picture gives a bound of min(16384, 2560) = 2560 pixels per side.
    const int64_t bound = std::min<int64_t>(kMaxCropBoxSide, 4 * int64_t(std::max(grey.width, grey.height)));
    if (w < 1 || h < 1 || w > bound || h > bound || !grey.HasPixels() || grey.mode != TIM_GRAY_8U)
        return ZEVA_E_BAD_ARGUMENT;
    // A box this far from the picture would only repeat its edge pixels,
    // and its window coordinates would overflow.
    const int64_t reach = 2 * int64_t(kMaxCropBoxSide) + std::max(grey.width, grey.height);
    // Checked in 64 bits, so the int inputs cannot overflow the comparison.
    auto far = [&](int64_t v) { return v < -reach || v > reach; };
    if (far(left) || far(top) || far(right) || far(bottom) || far(centerX) || far(centerY) ||
        !std::isfinite(angle))
        return ZEVA_E_BAD_ARGUMENT;

    const float theta = kPi * angle / 180.f;
    const float s = std::sin(theta), c = std::cos(theta);
    const float cx = float(centerX), cy = float(centerY);
    float minX = 0, minY = 0, maxX = 0, maxY = 0;
    const int corners[4][2] = {{left, top}, {right, top}, {left, bottom}, {right, bottom}};
    // Turns the four box corners by +angle about the centre; their axis-aligned bounds give the
    // window of the original picture that holds the whole turned box.
    for (int k = 0; k < 4; ++k) {
        const float qx = float(corners[k][0]) - cx, qy = float(corners[k][1]) - cy;
        const float x = cx + (qx * c - qy * s), y = cy + (qx * s + qy * c);
        if (k == 0 || x < minX) minX = x;
        if (k == 0 || x > maxX) maxX = x;
        if (k == 0 || y < minY) minY = y;
        if (k == 0 || y > maxY) maxY = y;
    }
    // Truncates the bounds and widens them by 2 pixels on each side.
    const int x1 = int(minX) - 2, y1 = int(minY) - 2, x2 = int(maxX) + 2, y2 = int(maxY) + 2;

    TIppiImage window(TIM_GRAY_8U), turned(TIM_GRAY_8U), cut(TIM_GRAY_8U);
    grey.CopyToReplicateBorder(window, x1, y1, x2, y2, false);
    // The window's origin is (x1, y1), so the centre and later the box are shifted by it before
    // use.
    window.RotateCenter(turned, -double(angle), double(centerX - x1), double(centerY - y1));
    turned.CopyToReplicateBorder(cut, left - x1, top - y1, right - x1, bottom - y1, false);
    // An empty cut is reported as an allocation failure.
    if (!cut.HasPixels()) throw std::bad_alloc();
    // A cut 129 pixels wide gives scaleX of about 0.744.
    scaleX = 96.001 / cut.width;
    scaleY = 96.001 / cut.height;
    // Lanczos when either axis is enlarged; super-sampling when both shrink.
    const int interpolation = (scaleX >= 1.0 || scaleY >= 1.0) ? imaging::kInterLanczos : imaging::kInterSuper;
    crop.FreeImage();
    crop.mode = TIM_GRAY_8U;
    crop.floorResize = true;
    cut.Resize(crop, scaleX, scaleY, 0, interpolation);
    if (!crop.HasPixels()) throw std::bad_alloc();

    // Maps the picture corners with the inverse turn used by MapPointsIntoTemplateCrop, then
    // shifts and scales them into the crop.
    if (outline) {
        // The picture's outline in crop coordinates.
        const float W = float(grey.width), H = float(grey.height);
        const float pts[4][2] = {{0, 0}, {W, 0}, {W, H}, {0, H}};
        for (int k = 0; k < 4; ++k) {
            const float qx = pts[k][0] - cx, qy = pts[k][1] - cy;
            const float tx = cx + qx * c + qy * s, ty = cy - qx * s + qy * c;
            (*outline)[2 * k] = float((tx - left) * scaleX);
            (*outline)[2 * k + 1] = float((ty - top) * scaleY);
        }
    }
    return 0;
}

// The resize factors are discarded; only the status and the crop reach the caller.
int CropFaceF_New_CNN(TIppiImage* grey, TIppiImage* crop, const ZEVA_Features& points, region* outline) {
    const CropGeometry g = SeventyPointCropGeometry(points);
    double sx = 0, sy = 0;
    return CropByAngle_Fixed_CNN(*grey, g.left, g.top, g.right, g.bottom, g.centerX, g.centerY, g.angle, *crop, sx, sy,
                                 outline);
}

int CropFaceF_CNN(TIppiImage* grey, TIppiImage* crop, const ZEVA_Features& points, region* outline) {
    const CropGeometry g = EyeCropGeometry(points[0], points[1]);
    double sx = 0, sy = 0;
    return CropByAngle_Fixed_CNN(*grey, g.left, g.top, g.right, g.bottom, g.centerX, g.centerY, g.angle, *crop, sx, sy,
                                 outline);
}

int CropFaceForTemplate(TIppiImage& grey, const ZEVA_Features& points, int count, TIppiImage& crop) {
    // The outline is computed and then dropped, because the lower-level calls need a region to
    // write to.
    region outline;
    return UsesSeventyPointCrop(points, count) ? CropFaceF_New_CNN(&grey, &crop, points, &outline)
                                                : CropFaceF_CNN(&grey, &crop, points, &outline);
}

int MapPointsIntoTemplateCrop(const ZEVA_Features& points, int count, ZEVA_Features& mapped) {
    // The same choice as CropFaceForTemplate, so the mapped points belong to the crop that call
    // cuts.
    const CropGeometry g = UsesSeventyPointCrop(points, count) ? SeventyPointCropGeometry(points)
                                                                : EyeCropGeometry(points[0], points[1]);
    const int64_t side = int64_t(g.right) - g.left + 1;
    if (side < 1 || int64_t(g.bottom) - g.top + 1 < 1) return ZEVA_E_BAD_ARGUMENT;
    // The turn and scale of CropByAngle_Fixed_CNN (the same as its outline).
    const double theta = double(kPi) * g.angle / 180.0;
    const double s = std::sin(theta), c = std::cos(theta);
    const double scaleX = 96.001 / double(side), scaleY = 96.001 / double(int64_t(g.bottom) - g.top + 1);
    ZEVA_Features out;
    for (int i = 0; i < ZEVA_FEATURE_POINT_COUNT; ++i) {
        const double qx = double(points[i].x) - g.centerX, qy = double(points[i].y) - g.centerY;
        const double tx = g.centerX + qx * c + qy * s, ty = g.centerY - qx * s + qy * c;
        const double x = std::round((tx - g.left) * scaleX), y = std::round((ty - g.top) * scaleY);
        // Also rejects NaN, and keeps int(x) and int(y) in range.
        if (!(std::fabs(x) < kCoordinateLimit && std::fabs(y) < kCoordinateLimit)) return ZEVA_E_BAD_ARGUMENT;
        out[i] = TPoint{int(x), int(y)};
    }
    // mapped is written only after every point has mapped, so a failure leaves it as it was.
    std::memcpy(mapped, out, sizeof out);
    return 0;
}

int CopyRectAbs_CNN(TIppiImage& src, int x1, int y1, int x2, int y2, TIppiImage& dst) {
    if (x2 < x1 || y2 < y1) return 0;
    if (src.mode != TIM_GRAY_8U) {
        src.CopyToReplicateBorder(dst, x1, y1, x2, y2, false);
        return 0;
    }
    const int64_t w = int64_t(x2) - x1 + 1, h = int64_t(y2) - y1 + 1;
    if (!src.HasPixels() || w > INT32_MAX || h > INT32_MAX || !ImageSizeAllowed(int(w), int(h), TIM_GRAY_8U)) return 0;
    dst.FreeImage();
    dst.mode = TIM_GRAY_8U;
    if (!dst.AllocNew(int(w), int(h))) throw std::bad_alloc();
    const int W = src.width, H = src.height;
    // Mirrors coordinates about the edges without repeating the edge pixel twice: with n = 10, u =
    // -3 gives 3 and u = 12 gives 7.
    auto reflect = [](int64_t u, int n) -> int {
        if (u < 0) return int(-(u % n));
        if (u >= n) return int(n - (u % n) - 1);
        return int(u);
    };
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t* from = src.PictureRow(reflect(y1 + y, H));
        uint8_t* to = dst.PictureRow(int(y));
        for (int64_t x = 0; x < w; ++x) to[x] = from[reflect(x1 + x, W)];
    }
    return 0;
}
