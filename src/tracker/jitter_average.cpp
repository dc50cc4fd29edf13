/*
 * Runs the feature detector on several shifted copies of a face position in parallel and averages
 * each point over the runs. ShiftedRuns gives run a its own shift and its own slot in the shared
 * results. The averaging and the optional spread measure then read those slots.
 */
#include "tracker/jitter_average.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "frame/saturate.h"
#include "pool/parallel_for.h"
#include "tracker/face_fit.h"

namespace {

struct RunPoints {
    ZEVA_Features points;
};

struct ShiftedRuns : mt_Task {
    ZEVA_ImageHandle image;
    TFacePosition position;
    int runs;
    std::vector<RunPoints>& results;
    ShiftedRuns(ZEVA_ImageHandle i, const TFacePosition& p, int m, std::vector<RunPoints>& r)
        : image(i), position(p), runs(m), results(r) {}
    void run(int a) override {
        TFacePosition shifted = position;
        // The centre moves diagonally by c; with three runs the width grows by c, otherwise it
        // shrinks by c.
        const int64_t c = JitterShift(a, runs, position.width);
        const int64_t widthShift = runs == 3 ? c : -c;
        shifted.centerX = zeva::saturate_int(int64_t(position.centerX) + c);
        shifted.centerY = zeva::saturate_int(int64_t(position.centerY) + c);
        shifted.width = zeva::saturate_int(int64_t(position.width) + widthShift);
        ZEVA_DetectFacialFeaturesInRegion_C(image, &shifted, &results[size_t(a)].points);
    }
};

}  // namespace

int JitterShift(int a, int m, int width) {
    if (m <= 1) return 0;
    // Shifts scale with width. Width 111 with m 3 gives d 3 and shifts -3, 0, 3; width 74 with m 2
    // gives -2, 2. For even m above 3 the zero step is skipped, so m 4 uses k = -2, -1, 1, 2.
    const float d = float(width) / 37.0f / float(m) * 3.0f;
    if (m == 2) return zeva::saturate_int(std::trunc(float(2 * a - 1) * d / 3.0f * 2.0f));
    if (m == 3) return zeva::saturate_int(std::trunc(float(a - 1) * d));
    int k = a - m / 2;
    if (m % 2 == 0 && a >= m / 2) k += 1;
    return zeva::saturate_int(std::trunc(float(k) * d * 1.25f));
}

int watchdog_DetectFacialFeaturesInRegionAverage(ZEVA_ImageHandle image, const TFacePosition* position,
                                                 ZEVA_Features* features, int runs, bool computeDeviation,
                                                 float& deviation) {
    if (runs < 1) return -1;
    // Runs above kMaxJitterRuns are capped, and each run's points start at zero.
    const int m = runs > kMaxJitterRuns ? kMaxJitterRuns : runs;
    std::vector<RunPoints> results(static_cast<size_t>(m));
    for (RunPoints& r : results)
        for (TPoint& p : r.points) p = TPoint{0, 0};
    ShiftedRuns task(image, *position, m, results);
    task.execute(0, m);

    for (int p = 0; p < ZEVA_FEATURE_POINT_COUNT; ++p) {
        int64_t sx = 0, sy = 0;
        for (const RunPoints& r : results) {
            sx += r.points[p].x;
            sy += r.points[p].y;
        }
        (*features)[p].x = zeva::saturate_int(std::round(double(float(sx) / float(m))));
        (*features)[p].y = zeva::saturate_int(std::round(double(float(sy) / float(m))));
    }

    deviation = 0.0f;
    if (!computeDeviation) return 0;
    // The spread is each inner point's variance across runs in units of the mean face size,
    // averaged over inner points and then square-rooted.
    float size = 0.0f;
    for (const RunPoints& r : results) size += calcFaceSize(r.points);
    size /= float(m);
    float spread = 0.0f;
    std::vector<float> xs(static_cast<size_t>(m)), ys(static_cast<size_t>(m));
    for (int p = 0; p < ZEVA_FEATURE_POINT_COUNT; ++p) {
        if (isCountourPoint(p)) continue;
        for (int a = 0; a < m; ++a) {
            xs[size_t(a)] = float(results[size_t(a)].points[p].x) / size;
            ys[size_t(a)] = float(results[size_t(a)].points[p].y) / size;
        }
        spread += (variance(xs) + variance(ys)) / 2.0f;
    }
    deviation = std::sqrt(spread / float(kInnerPointCount));
    return 0;
}
