/*
 * Estimates a face's in-picture rotation by fitting the feature points at a series of candidate
 * rotations and finding where the fits agree. detect() and detect_all() spread the fitting over a
 * parallel loop, one task per candidate, with each task writing only its own slot of a fits
 * vector. rotation_from_fits() then slides a window of `Window` consecutive candidates over those
 * fits. It keeps the window whose fits scatter least relative to the face's size, and turns the
 * line between the two eye regions of that window's mean shape into degrees.
 */
#include "detection/face_angle_detector.h"

#include <cmath>

#include "frame/parallel_for.h"

namespace {

// The points compared between fits: all but the lower outline (5..11) and
// the outer cheeks (66..69).
constexpr int kUsedCount = 59;
// Maps i = 0..58 to points 0..4 and then 12..65, so seven points after point 4 are skipped; for
// example, i = 5 gives 12 and i = 58 gives 65.
int used_point(int i) { return i < 5 ? i : i + 7; }

// Points around the eye on the left of the picture, and on the right.
constexpr int kEyeLeft[8] = {23, 24, 27, 28, 35, 36, 37, 38};
// Each set lies inside the used range 12..65, so rotation_from_fits fills all of these points in
// its result.
constexpr int kEyeRight[8] = {25, 26, 31, 32, 39, 40, 41, 42};

// Sum of the used points' distances from their centroid.
float spread(const FittedShape& s) {
    float cx = 0, cy = 0;
    for (int i = 0; i < kUsedCount; ++i) {
        cx += s[used_point(i)].x;
        cy += s[used_point(i)].y;
    }
    cx /= float(kUsedCount);
    cy /= float(kUsedCount);
    float sum = 0;
    for (int i = 0; i < kUsedCount; ++i) {
        const float dx = cx - s[used_point(i)].x, dy = cy - s[used_point(i)].y;
        sum += std::sqrt(dx * dx + dy * dy);
    }
    return sum;
}

}  // namespace

float candidate_angle(int k, float minAngle, float maxAngle, int count) {
    // Divides by count - 1 so that k = 0 gives minAngle and k = count - 1 gives maxAngle; for
    // example, k = 3 of 8 over -40..40 gives 3 * 11.43 - 40 = -5.71.
    const float step = (maxAngle - minAngle) / float(count - 1);
    return float(k) * step + minAngle;
}

float rotation_from_fits(const std::vector<FittedShape>& fits, int window, float& uncertainty) {
    // These stay at 1e10 when no window is scored, that is when window < 1 or when there are fewer
    // fits than window. The zero-filled result then puts both eye means at (0, 0), and atan2(0, 0)
    // gives rotation 0.
    uncertainty = 1e10f;
    float best = 1e10f;
    FittedShape result{};
    const int count = int(fits.size());
    if (window >= 1) {
        std::vector<float> spreads(fits.size());
        for (int k = 0; k < count; ++k) spreads[k] = spread(fits[k]);
        FittedShape mean{};
        // Each start e from 0 to count - window is scored, so 8 fits and window 3 give 6 windows.
        for (int e = 0; e + window <= count; ++e) {
            for (int i = 0; i < kUsedCount; ++i) {
                const int p = used_point(i);
                float sx = 0, sy = 0;
                for (int r = e; r < e + window; ++r) {
                    sx += fits[r][p].x;
                    sy += fits[r][p].y;
                }
                mean[p] = {sx / float(window), sy / float(window)};
            }
            float q = 0, s = 0;
            for (int r = e; r < e + window; ++r) {
                for (int i = 0; i < kUsedCount; ++i) {
                    const int p = used_point(i);
                    const float dx = fits[r][p].x - mean[p].x, dy = fits[r][p].y - mean[p].y;
                    q += dx * dx + dy * dy;
                }
                s += spreads[r];
            }
            // RMS deviation of one coordinate over the mean distance of a
            // point from its fit's centroid: independent of the face's size.
            const float coords = float(kUsedCount * 2 * window), points = float(kUsedCount * window);
            // q / coords is the mean squared deviation of one coordinate, and s / points is the
            // mean distance of a point from its fit's centroid. Doubling the face's size doubles
            // both, so u is unchanged.
            const float u = (std::sqrt(q / coords) * points) / s;
            // The strict test keeps the earliest window on a tie. A NaN u never wins.
            if (u < best) {
                best = u;
                uncertainty = u;
                result = FittedShape{};
                for (int i = 0; i < kUsedCount; ++i) result[used_point(i)] = mean[used_point(i)];
            }
        }
    }
    // Only used points are copied into result, and the eye sets lie among them, so each eye mean
    // averages eight fitted points.
    ShapePoint a{0, 0}, b{0, 0};
    for (int i = 0; i < 8; ++i) {
        a.x += result[kEyeLeft[i]].x;
        a.y += result[kEyeLeft[i]].y;
        b.x += result[kEyeRight[i]].x;
        b.y += result[kEyeRight[i]].y;
    }
    a = {a.x * 0.125f, a.y * 0.125f};
    b = {b.x * 0.125f, b.y * 0.125f};
    // + 0: level eyes give 0, not -0.
    return std::atan2(b.y - a.y, b.x - a.x) * 180.0f / -3.1415927f + 0.0f;
}

template <int Window>
float FaceAngleDetector<Window>::detect(TIppiImage* grey, const TFacePosition* position, float minAngle,
                                        float maxAngle, int count, float& uncertainty) const {
    uncertainty = 1e10f;
    // Fewer candidates than Window leave no window to judge, so the call returns 0 with
    // uncertainty 1e10 before any fitting.
    if (count < Window || !grey || !grey->HasPixels() || grey->mode != TIM_GRAY_8U || !position) return 0.0f;
    std::vector<FittedShape> fits(size_t(count), FittedShape{});

    struct _TaskRunner_ : mt_Task {
        TIppiImage* grey;
        const TFacePosition& position;
        std::vector<FittedShape>& fits;
        float minAngle, maxAngle;
        int count;
        _TaskRunner_(TIppiImage* g, const TFacePosition& p, std::vector<FittedShape>& f, float lo, float hi, int n)
            : grey(g), position(p), fits(f), minAngle(lo), maxAngle(hi), count(n) {}
        // Each task copies the position and replaces only its rotation, then writes fits[k] alone,
        // so the tasks share nothing they write.
        void run(int k) override {
            TFacePosition turned = position;
            turned.rotation = double(candidate_angle(k, minAngle, maxAngle, count));
            FitFeaturePoints(grey, turned, fits[size_t(k)], 3);
        }
    } runner(grey, *position, fits, minAngle, maxAngle, count);
    runner.execute(0, count);
    return rotation_from_fits(fits, Window, uncertainty);
}

namespace {

// Fit k of face f at index f * count + k.
void fit_all(TIppiImage* grey, const std::vector<TFacePosition>& faces, float minAngle, float maxAngle, int count,
             std::vector<FittedShape>& fits) {
    struct _TaskRunner_ : mt_Task {
        TIppiImage* grey;
        const std::vector<TFacePosition>& faces;
        std::vector<FittedShape>& fits;
        float minAngle, maxAngle;
        int count;
        _TaskRunner_(TIppiImage* g, const std::vector<TFacePosition>& p, std::vector<FittedShape>& f, float lo,
                     float hi, int n)
            : grey(g), faces(p), fits(f), minAngle(lo), maxAngle(hi), count(n) {}
        void run(int t) override {
            // t / count picks the face and t % count picks the candidate; with count 8, t = 19 is
            // face 2, candidate 3.
            TFacePosition turned = faces[size_t(t / count)];
            turned.rotation = double(candidate_angle(t % count, minAngle, maxAngle, count));
            FitFeaturePoints(grey, turned, fits[size_t(t)], 3);
        }
    } runner(grey, faces, fits, minAngle, maxAngle, count);
    runner.execute(0, int(fits.size()));
}

}  // namespace

template <int Window>
void FaceAngleDetector<Window>::detect_all(TIppiImage* grey, const std::vector<TFacePosition>& faces,
                                           float minAngle, float maxAngle, int count, std::vector<float>& angles,
                                           std::vector<float>& uncertainties) const {
    // Filled before the early return, so a failed call still yields one angle of 0 and one
    // uncertainty of 1e10 for each face.
    angles.assign(faces.size(), 0.0f);
    uncertainties.assign(faces.size(), 1e10f);
    if (faces.empty() || count < Window || !grey || !grey->HasPixels() || grey->mode != TIM_GRAY_8U) return;
    std::vector<FittedShape> fits(faces.size() * size_t(count), FittedShape{});
    fit_all(grey, faces, minAngle, maxAngle, count, fits);
    for (size_t f = 0; f < faces.size(); ++f) {
        // Copies face f's count fits, at positions f * count up to (f + 1) * count, so each face
        // gets the same window search as detect().
        const std::vector<FittedShape> own(fits.begin() + long(f * count), fits.begin() + long((f + 1) * count));
        angles[f] = rotation_from_fits(own, Window, uncertainties[f]);
    }
}

// Window 3 is the only window size this file emits code for.
template class FaceAngleDetector<3>;
