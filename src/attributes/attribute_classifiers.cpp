/*
 * Scores a face with sparse int8 weight tables and turns those scores into attribute values.
 * classifyFace_w0 takes each of up to 66 crop points and, for every transformer, sums the weight
 * chosen by the LBP code in each cell of its window, then scales the total by 1280. The *FromScore
 * functions map scores to logistic values, and AgeGroups averages group midpoints weighted by
 * those values. getFaceAngles derives roll, pan and tilt from the means of two 11-point groups and
 * from points 2, 66 and 67. useLongFeatures is a global flag read on every classification.
 */
#include "attributes/attribute_classifiers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "frame/saturate.h"

// Only the value 0 changes behaviour, and it only prints a warning; classification still runs.
int useLongFeatures = 1;

float classifyFace_w0(const std::vector<TPoint>& cropPoints, const std::vector<Transformer16>& transformers,
                      const signed char* table, signed char bias) {
    if (useLongFeatures == 0) std::printf("works only with sparse features\n");
    size_t block = 0;
    // block is the weight count per point: the sum of wndx² × codes over all transformers, e.g. 15
    // × 15 × 128 = 28800 for one transformer; the table stores one block per point, in point
    // order.
    for (const Transformer16& t : transformers) block += size_t(t.wndx) * size_t(t.wndx) * size_t(t.codes);
    float sum = 0.f;
    // The loop stops at the shorter of 66 and the crop point count, so absent points add nothing.
    for (size_t n = 0; n < size_t(kAttributePointCount) && n < cropPoints.size(); ++n) {  // the crop's points
        // Clamping into 0..127 makes a point outside the 128-pixel crop read the window around the
        // nearest edge pixel.
        const int x = std::clamp(cropPoints[n].x, 0, 127);
        const int y = std::clamp(cropPoints[n].y, 0, 127);
        const signed char* point_block = table + n * block;
        int total = 0;
        for (const Transformer16& t : transformers) {
            const int cx = zeva::saturate_int(t.scale * float(x)), cy = zeva::saturate_int(t.scale * float(y));
            const int h = t.wndx / 2;
            const CodeImageBuf& img = t.image;
            for (int r = 0; r < t.wndx; ++r) {
                // Adding WNDX moves into the bordered image's coordinates, so with cy = 0, h = 7
                // and r = 0 the row is WNDX - 7.
                const int row = cy - h + r + WNDX;
                for (int c = 0; c < t.wndx; ++c) {
                    const int col = cx - h + c + WNDX;
                    // Outside the bordered image (only for descriptions other
                    // than the built-in one) a cell reads nothing.
                    if (row < 0 || row >= img.height || col < 0 || col >= img.width) continue;
                    const int k = img.at(col, row);
                    if (k < 0 || k >= t.codes) continue;
                    // This is a one-hot lookup with one weight per cell and code; for wndx 15 and
                    // 128 codes, r = 1, c = 2, k = 5 gives (17 × 128) + 5 = 2181.
                    total += point_block[size_t(r * t.wndx + c) * size_t(t.codes) + size_t(k)];
                }
            }
            // Each transformer has its own slice of the point's block, so the transformer order
            // must match the table's layout.
            point_block += size_t(t.wndx) * size_t(t.wndx) * size_t(t.codes);
        }
        sum += float(total);
    }
    // For example, a bias of -9 with a weight sum of 1289 gives 1280 / 1280 = 1.0.
    return (float(bias) + sum) / 1280.f;
}

const char* const AgeGroups::NAME[kAgeGroupCount] = {"0-2", "4-6", "8-13", "15-20", "25-32", "38-43", "48-53", "60-"};
const int32_t AgeGroups::RANGE[kAgeGroupCount][2] = {{0, 2},   {4, 6},   {8, 13},  {15, 20},
                                                     {25, 32}, {38, 43}, {48, 53}, {60, 80}};

float AgeGroups::average() const {
    float num = 0.f, den = 0.f;
    // Each group contributes its midpoint, e.g. 28.5 for 25-32; dividing by den normalises,
    // because the p values need not sum to 1.
    for (int j = 0; j < kAgeGroupCount; ++j) num += p[j] * float(RANGE[j][0] + RANGE[j][1]) * 0.5f;
    for (int j = 0; j < kAgeGroupCount; ++j) den += p[j];
    return num / den;
}

MeanPoint middle(const TPoint* points, const int* indexes, int n) {
    long long sx = 0, sy = 0;
    for (int i = 0; i < n; ++i) {
        sx += points[indexes[i]].x;
        sy += points[indexes[i]].y;
    }
    return {float(sx) / float(n), float(sy) / float(n)};
}

void getFaceAngles(const ZEVA_Features& f, float& roll, float& pan, float& tilt) {
    static const int kA[11] = {0, 23, 24, 27, 28, 29, 30, 35, 36, 37, 38};
    static const int kB[11] = {1, 25, 26, 31, 32, 33, 34, 39, 40, 41, 42};
    const MeanPoint A = middle(f, kA, 11), B = middle(f, kB, 11);
    constexpr float kPi = 3.1415927f;
    // Roll is the angle of the line from A to B, so B level with A and to its right gives 0.
    roll = std::atan2(B.y - A.y, B.x - A.x) * 180.f / kPi;
    const float mx = (B.x + A.x) * 0.5f;
    // Pan compares point 2's horizontal offset from the A–B midpoint with half their span; point 2
    // at the midpoint gives 0, and at A's x it gives 45.
    pan = std::atan((float(f[2].x) - mx) / (A.x - mx)) * 180.f / kPi;
    const float m = float(static_cast<long long>(f[66].y) + f[67].y) * 0.5f;
    const float my = (A.y + B.y) * 0.5f;
    const float v = float(f[2].y) - m, u = m - my;
    // The smaller magnitude is divided by the larger, which keeps the ratio bounded before the
    // atan.
    const float t = std::fabs(u) < std::fabs(v) ? 1.8333334f * u / v : 0.54545456f * v / u;
    float a = std::atan(0.34202015f * t / (0.9396926f * t + 1.f));
    if (std::fabs(v) <= std::fabs(u)) a = 0.34906587f - a;
    // 0.17453294 is 10° in radians (0.34906587 above is 20°), so the tilt is offset by 10° and
    // then by a further 3°.
    tilt = (a - 0.17453294f) * 180.f / kPi - 3.f;
    // Points that coincide leave a ratio 0 / 0 ("Pan=-nan;Tilt=-nan" for 70
    // equal points): such a face has no measurable turn, reported as 0.
    if (!std::isfinite(pan)) pan = 0.f;
    if (!std::isfinite(tilt)) tilt = 0.f;
    if (!std::isfinite(roll)) roll = 0.f;
}

// Each score goes through a logistic curve; smile is shifted by 0.031, and eyes-open is inverted
// so that a score of 0.703 gives 0.5 and higher scores give less.
float FemaleFromScore(float s) { return 1.f / (1.f + std::exp(-s)); }
float SmileFromScore(float s) { return 1.f / (1.f + std::exp(-(s + 0.031f))); }
float EyesOpenFromScore(float s) { return 1.f - 1.f / (1.f + std::exp(-(s - 0.703f))); }
float AgeGroupFromScore(float s) { return 1.f / (1.f + std::exp(-s)); }
