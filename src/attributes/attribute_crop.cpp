/*
 * Makes a square, eye-aligned face crop. crop_face_to levels the line between two 8-point eye
 * means by rotating the points about the eye midpoint. It then builds a box 3.2 eye-distances wide
 * around the levelled midpoint and squares it. cropByAngle cuts that box from the source by a
 * bordered copy, a rotation and a second copy, then resizes the result to about size pixels. The
 * points are shifted into the box and scaled by the resize factors. fCropFace_Precise writes the
 * crop back over the caller's image, while cropFace returns a new handle and leaves the caller's
 * image as it was.
 */
#include "attributes/attribute_crop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "frame/saturate.h"

using zeva::saturate_int;

namespace {

// Temporary handles freed in reverse order of creation.
struct TempHandles {
    // There is room for four handles; cropByAngle uses three.
    ZEVA_ImageHandle h[4] = {0, 0, 0, 0};
    int n = 0;
    int make(ZEVA_ImageHandle& out) {
        const int rc = ZEVA_CreateEmptyImage(&out);
        // Only handles that were created are recorded, so the destructor frees exactly those.
        if (rc == ZEVA_SUCCESS) h[n++] = out;
        return rc;
    }
    ~TempHandles() {
        while (n > 0) ZEVA_FreeImage(h[--n]);
    }
};

struct Pf {
    float x, y;
};

// Every index list has eight entries, so multiplying by 0.125 gives the mean.
Pf eye_mean(const Pf* p, const int (&idx)[8]) {
    float sx = 0, sy = 0;
    for (int i : idx) {
        sx += p[i].x;
        sy += p[i].y;
    }
    return {sx * 0.125f, sy * 0.125f};
}

constexpr int kEyeA[8] = {23, 24, 27, 28, 35, 36, 37, 38};
constexpr int kEyeB[8] = {25, 26, 31, 32, 39, 40, 41, 42};

}  // namespace

int cropByAngle(ZEVA_ImageHandle source, int x1, int y1, int x2, int y2, int cx, int cy, float angle,
                ZEVA_ImageHandle destination, float& scaleX, float& scaleY, int size) {
    const float rad = angle * 3.1415927f / 180.f;
    const float s = std::sin(rad), c = std::cos(rad);
    // The corners are listed in order: (x1,y1), (x2,y1), (x2,y2), (x1,y2).
    const int xs[4] = {x1, x2, x2, x1}, ys[4] = {y1, y1, y2, y2};
    float minx = 0, miny = 0, maxx = 0, maxy = 0;
    for (int i = 0; i < 4; ++i) {
        const float dx = float(xs[i] - cx), dy = float(ys[i] - cy);
        // Each corner is rotated by +angle about (cx, cy) to find the source region that the
        // upright box covers.
        const float xr = dx * c - dy * s + float(cx), yr = dx * s + dy * c + float(cy);
        if (i == 0 || xr < minx) minx = xr;
        if (i == 0 || xr > maxx) maxx = xr;
        if (i == 0 || yr < miny) miny = yr;
        if (i == 0 || yr > maxy) maxy = yr;
    }
    // A two-pixel margin is added on every side of the rotated corners' bounding box.
    const int L = saturate_int(minx) - 2, T = saturate_int(miny) - 2;
    const int R = saturate_int(maxx) + 2, B = saturate_int(maxy) + 2;

    TempHandles tmp;
    ZEVA_ImageHandle t1 = 0, t2 = 0, t3 = 0;
    int rc = tmp.make(t1);
    if (rc == ZEVA_SUCCESS) rc = ZEVA_CopyRectReplicateBorder(source, L, T, R, B, t1);
    if (rc == ZEVA_SUCCESS) rc = tmp.make(t2);
    // Rotating by -angle undoes the tilt; the centre is given in t1's coordinates, which start at
    // (L, T).
    if (rc == ZEVA_SUCCESS) rc = ZEVA_RotateImageCenter(t1, t2, -double(angle), double(cx - L), double(cy - T));
    if (rc == ZEVA_SUCCESS) rc = tmp.make(t3);
    // The box is cut again in t2's coordinates, which are relative to (L, T).
    if (rc == ZEVA_SUCCESS) rc = ZEVA_CopyRectReplicateBorder(t2, x1 - L, y1 - T, x2 - L, y2 - T, t3);
    int w = 0, h = 0;
    if (rc == ZEVA_SUCCESS) rc = ZEVA_GetImageWidth(t3, &w);
    if (rc == ZEVA_SUCCESS) rc = ZEVA_GetImageHeight(t3, &h);
    // An empty crop would make the scale factors below divide by zero.
    if (rc == ZEVA_SUCCESS && (w < 1 || h < 1)) rc = ZEVA_E_SMALL_IMAGE;
    if (rc != ZEVA_SUCCESS) return rc;
    // For example, w = 100 and size 128 give 128.4 / 100 = 1.284.
    scaleX = (float(size) + 0.4f) / float(w);
    scaleY = (float(size) + 0.4f) / float(h);
    // Only scaleX is passed to the resize; the boxes from crop_face_to are square, so both factors
    // agree there.
    return ZEVA_ResizeImage(t3, destination, double(scaleX));
}

namespace {

// The crop of `image` into `destination` (the source is only read); the
// points move into the crop on success.
int crop_face_to(ZEVA_ImageHandle image, int size, TPoint* points, int count, ZEVA_ImageHandle destination) {
    // This is only a warning; cropping goes on with fewer points.
    if (count < 66) std::printf("should be 66 facial features when cropping\n");
    if (count > 70) count = 70;
    // count is limited to 0..70, and a null points pointer counts as no points.
    if (count < 0 || (count > 0 && !points)) count = 0;
    // Entries that are not filled stay at (0,0), and those zeros still enter the eye means.
    Pf p[70] = {};
    for (int i = 0; i < count; ++i) p[i] = {float(points[i].x), float(points[i].y)};

    const Pf A = eye_mean(p, kEyeA), B = eye_mean(p, kEyeB);
    // For example, A at (0,0) and B at (10,10) give an angle of 45°.
    const float angle = std::atan2(B.y - A.y, B.x - A.x) * 180.f / 3.1415927f;
    const int cx = saturate_int((A.x + B.x) * 0.5f), cy = saturate_int((A.y + B.y) * 0.5f);

    const float rad = angle * 3.1415927f / 180.f;
    const float cs = std::cos(rad), sn = std::sin(rad);
    if (count > 0) {
        for (int i = 0; i < 70; ++i) {
            const float dx = p[i].x - float(cx), dy = p[i].y - float(cy);
            // Rotating by -angle makes the eye line horizontal; all 70 entries are rotated,
            // including zero-filled ones.
            p[i] = {dx * cs + dy * sn + float(cx), dy * cs - dx * sn + float(cy)};
        }
    }
    const Pf A2 = eye_mean(p, kEyeA), B2 = eye_mean(p, kEyeB);
    const double d = double(saturate_int(std::hypot(B2.x - A2.x, B2.y - A2.y)));
    const int mx = saturate_int((A2.x + B2.x) * 0.5f), my = saturate_int((A2.y + B2.y) * 0.5f);
    // Points far outside any picture would overflow the box arithmetic.
    constexpr int kLimit = 1 << 24;
    // (Compared as they are: std::abs of a saturated INT32_MIN is undefined.)
    if (!(d < kLimit) || mx > kLimit || mx < -kLimit || my > kLimit || my < -kLimit) return ZEVA_E_BAD_ARGUMENT;
    // The box spans 1.6 d on each side, 1.1 d above and 2.1 d below the midpoint; for d = 50 that
    // is 160 by 160.
    int x1 = mx - saturate_int(1.6 * d), y1 = my - saturate_int(1.1 * d);
    int x2 = mx + saturate_int(1.6 * d), y2 = my + saturate_int(2.1 * d);
    // The longer side is trimmed at its far edge to make the box square.
    if (x2 - x1 <= y2 - y1)
        y2 = y1 + (x2 - x1);
    else
        x2 = x1 + (y2 - y1);
    if (count > 0)
        for (int i = 0; i < count; ++i) p[i] = {p[i].x - float(x1), p[i].y - float(y1)};

    float scaleX = 0, scaleY = 0;
    const int rc = cropByAngle(image, x1, y1, x2, y2, cx, cy, angle, destination, scaleX, scaleY, size);
    if (rc != ZEVA_SUCCESS) return rc;
    // The points are written back only on success, so on failure the caller's points are left
    // unchanged.
    for (int i = 0; i < count; ++i)
        points[i] = {saturate_int(p[i].x * scaleX), saturate_int(p[i].y * scaleY)};
    return ZEVA_SUCCESS;
}

}  // namespace

int fCropFace_Precise(ZEVA_ImageHandle image, TFacePosition, int size, TPoint* points, int count) {
    ZEVA_ImageHandle t = 0;
    int rc = ZEVA_CreateEmptyImage(&t);
    if (rc != ZEVA_SUCCESS) return rc;
    rc = crop_face_to(image, size, points, count, t);
    // The crop is copied over the caller's image, and t is freed on every path.
    if (rc == ZEVA_SUCCESS) rc = ZEVA_CopyImage(t, image);
    ZEVA_FreeImage(t);
    return rc;
}

int cropFace(ZEVA_ImageHandle image, TFacePosition position, const std::vector<TPoint>& points, int size,
             unsigned& crop, std::vector<TPoint>& cropPoints) {
    (void)position;
    ZEVA_ImageHandle h = 0;
    int rc = ZEVA_CreateEmptyImage(&h);
    if (rc != ZEVA_SUCCESS) return rc;
    // Cropping straight out of the caller's image gives the same pixels as
    // cropping a full copy of it, without the copy.
    std::vector<TPoint> moved = points;
    rc = crop_face_to(image, size, moved.data(), int(moved.size()), h);
    // cropPoints is swapped in only on success, so on failure it keeps its previous contents.
    if (rc == ZEVA_SUCCESS) cropPoints.swap(moved);
    if (rc != ZEVA_SUCCESS) {
        ZEVA_FreeImage(h);
        return rc;
    }
    // On success the handle passes to the caller, who must free it.
    crop = h;
    return ZEVA_SUCCESS;
}
