/*
 * Provides the geometry behind feature fitting: a least-squares similarity transform between point
 * sets, its use to turn the fitted feature points into a face position, and size and spread
 * measures. GridToFacePosition first maps the mean shape onto the points. It then fits the eyes of
 * a width-100 reference position onto the mapped eyes, so the fitted shift gives the centre and
 * 100 times the scale gives the width. Degenerate fits fall back to the plain mean of the points.
 */
#include "tracker/face_fit.h"

#include <cmath>
#include <cstdint>

#include "features/feature_model.h"
#include "features/feature_search.h"
#include "frame/saturate.h"

namespace {

// Nearest integer, halves away from zero, saturated into int32.
int32_t round_saturated(double v) { return zeva::saturate_int(std::round(v)); }

}  // namespace

bool isCountourPoint(int index) { return (index >= 5 && index <= 11) || (index >= 66 && index <= 69); }

float calcFaceSize(const ZEVA_Features& points) {
    int64_t sumX = 0, sumY = 0;
    for (int i = 0; i < ZEVA_FEATURE_POINT_COUNT; ++i)
        if (!isCountourPoint(i)) {
            sumX += points[i].x;
            sumY += points[i].y;
        }
    // The x sum is divided as a 64-bit integer, truncating toward zero before the float
    // conversion, while y keeps its fraction. A sum of 5958 gives an x centre of 100 but a y
    // centre of about 100.98.
    const float cx = float(sumX / kInnerPointCount);
    const float cy = float(sumY) / float(kInnerPointCount);
    float total = 0.0f;
    for (int i = 0; i < ZEVA_FEATURE_POINT_COUNT; ++i)
        if (!isCountourPoint(i)) {
            const float dx = float(points[i].x) - cx, dy = float(points[i].y) - cy;
            total += std::sqrt(dx * dx + dy * dy);
        }
    // Contour points are left out of both the centre and the mean distance, so the divisor is the
    // 59 inner points.
    return total / float(kInnerPointCount);
}

float variance(const std::vector<float>& v) {
    if (v.empty()) return 0.0f;
    float mean = 0.0f;
    for (float x : v) mean += x;
    mean /= float(v.size());
    float sum = 0.0f;
    for (float x : v) sum += (x - mean) * (x - mean);
    // Divides by the count, not count minus one: values 1 and 3 give mean 2 and variance 1.
    return sum / float(v.size());
}

float stddev(const std::vector<float>& v) { return std::sqrt(variance(v)); }

float c_Center(const float* values, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += values[i];
    return sum / float(n);
}

void c_Translate(const float* source, float* target, float shift, int n) {
    for (int i = 0; i < n; ++i) target[i] = source[i] + shift;
}

void c_GetTransform(const float* toX, const float* toY, const float* fromX, const float* fromY, int n, float* tx,
                    float* ty, float* scale, float* cos, float* sin) {
    const float mtx = c_Center(toX, n), mty = c_Center(toY, n);
    const float mfx = c_Center(fromX, n), mfy = c_Center(fromY, n);
    float P = 0.0f, Q = 0.0f, norm = 0.0f;
    for (int i = 0; i < n; ++i) {
        // Coordinates are centred on their own means first, so the shift is solved apart from
        // rotation and scale.
        const float a = toX[i] - mtx, b = toY[i] - mty, u = fromX[i] - mfx, v = fromY[i] - mfy;
        P += a * u + b * v;
        Q += a * v - b * u;
        norm += u * u + v * v;
    }
    // P and Q are the correlations along and across the rotation. Dividing them by L gives the
    // best cos and sin, and the scale reduces to L over the spread of the "from" points. If "to"
    // is "from" doubled, then Q is 0, cos is 1 and the scale is 2.
    const float L = std::sqrt(P * P + Q * Q);
    *cos = P / L;
    *sin = Q / L;
    *scale = (P * *cos + Q * *sin) / norm;
    *tx = mtx - *scale * *cos * mfx - *scale * *sin * mfy;
    *ty = *scale * *sin * mfx + mty - *scale * *cos * mfy;
}

void transformToFromShift(const std::vector<TPointf>& to, const std::vector<TPointf>& from, float& scale, float& angle,
                          TPointf& shift, TPointf& cosSin) {
    const size_t n = to.size();
    std::vector<float> toX(n), toY(n), fromX(n), fromY(n);
    for (size_t i = 0; i < n; ++i) {
        toX[i] = to[i].x;
        toY[i] = to[i].y;
        fromX[i] = from[i].x;
        fromY[i] = from[i].y;
    }
    c_GetTransform(toX.data(), toY.data(), fromX.data(), fromY.data(), int(n), &shift.x, &shift.y, &scale, &cosSin.x,
                   &cosSin.y);
    // asin gives only -90..90 degrees, so a rotation of 120 degrees comes back as 60, and cos is
    // not consulted.
    angle = -std::asin(cosSin.y);
}

std::vector<TPointf> transformGridToFrom(const ZEVA_FeaturesI& to, const ZEVA_FeaturesI& from) {
    const std::vector<TPointf> toPoints(to.points, to.points + kFeaturePointCount);
    const std::vector<TPointf> fromPoints(from.points, from.points + kFeaturePointCount);
    float scale = 0.0f, angle = 0.0f;
    TPointf shift{}, cs{};
    transformToFromShift(toPoints, fromPoints, scale, angle, shift, cs);
    std::vector<TPointf> mapped(kFeaturePointCount);
    for (int i = 0; i < kFeaturePointCount; ++i) {
        const float x = from[i].x, y = from[i].y;
        // Applies the fitted transform to every point of `from`, giving `from` in the coordinates
        // of `to`.
        mapped[size_t(i)] = {scale * (cs.x * x + cs.y * y) + shift.x, scale * (-cs.y * x + cs.x * y) + shift.y};
    }
    return mapped;
}

TFacePosition GridToFacePosition(const ZEVA_Features& features) {
    ZEVA_FeaturesI points;
    for (int i = 0; i < kFeaturePointCount; ++i) points[i] = {float(features[i].x), float(features[i].y)};
    // Maps the mean shape into image coordinates, so the eye positions used next come from the
    // whole fitted shape, not only from the two raw eye points.
    const std::vector<TPointf> mapped = transformGridToFrom(points, mean_shape);
    const std::vector<TPointf> eyes{mapped[0], mapped[1]};

    TFacePosition unit{};
    unit.width = 100;
    // A position of width 100 at the origin, laid onto the grid, gives the reference eyes. Fitting
    // them onto the mapped eyes makes the shift the face centre, and a scale of 1.5 gives width
    // 150.
    const ZEVA_FeaturesI reference = facePositionToGrid(unit, mean_shape, WA.transform);
    const std::vector<TPointf> referenceEyes{reference[0], reference[1]};

    float scale = 0.0f, angle = 0.0f;
    TPointf shift{}, cs{};
    transformToFromShift(eyes, referenceEyes, scale, angle, shift, cs);

    TFacePosition position{};
    // The fallback averages all points, contour points included, and the integer division
    // truncates toward zero.
    if (!std::isfinite(scale) || !std::isfinite(angle) || !std::isfinite(shift.x) || !std::isfinite(shift.y)) {
        int64_t sumX = 0, sumY = 0;
        for (int i = 0; i < ZEVA_FEATURE_POINT_COUNT; ++i) {
            sumX += features[i].x;
            sumY += features[i].y;
        }
        position.centerX = zeva::saturate_int(sumX / ZEVA_FEATURE_POINT_COUNT);
        position.centerY = zeva::saturate_int(sumY / ZEVA_FEATURE_POINT_COUNT);
        return position;
    }
    position.centerX = round_saturated(shift.x);
    position.centerY = round_saturated(shift.y);
    position.width = round_saturated(100.0 * double(scale));
    // Dividing by -pi undoes the negation in angle, so the rotation is asin(sin) in degrees,
    // passed through a float.
    position.rotation = double(float(angle / -3.1415927f * 180.0f));
    return position;
}
