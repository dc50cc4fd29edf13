// One stage of a Haar-feature cascade evaluated over an integral image.
#include <cstdint>
#include <new>

#include "zeva.hpp"

namespace {
constexpr int kBadArgument = -3;
}

// Keeps the caller's array pointers as they are, so the arrays must outlive the classifier.
// rectTotal sums the per-feature rect counts, counting negative counts as zero and capping at
// INT32_MAX; with null rectCounts it is 0. For example, counts {2, -1, 3} give 5.
int HaarClassifierInitAlloc(ZEVA_HaarClassifier** out, const ZEVA_Rectangle* rects, const float* weights,
                            const float* thresholds, const float* valuesBelow, const float* valuesAbove,
                            const int* rectCounts, int count) {
    if (!out) return kBadArgument;
    auto* c = new ZEVA_HaarClassifier{};
    c->rects = rects;
    c->weights = weights;
    c->thresholds = thresholds;
    c->valuesBelow = valuesBelow;
    c->valuesAbove = valuesAbove;
    c->rectCounts = rectCounts;
    c->count = count;
    int64_t total = 0;
    for (int k = 0; k < count && rectCounts; ++k) total += rectCounts[k] > 0 ? rectCounts[k] : 0;
    c->rectTotal = total > INT32_MAX ? INT32_MAX : int(total);
    *out = c;
    return 0;
}

int HaarClassifierFree(ZEVA_HaarClassifier* classifier) {
    delete classifier;
    return 0;
}

// The window is the largest right edge and bottom edge over all rectTotal rects, seeded by the
// first one. For example, rects (0,0,4,4) and (2,1,6,3) give 8 by 4; with no rects both are 0.
int GetHaarClassifierSize(const ZEVA_HaarClassifier* classifier, int* windowWidth, int* windowHeight) {
    if (!classifier || !windowWidth || !windowHeight || !classifier->rects) return kBadArgument;
    int w = 0, h = 0;
    for (int i = 0; i < classifier->rectTotal; ++i) {
        const ZEVA_Rectangle& r = classifier->rects[i];
        if (i == 0 || r.x + r.width > w) w = r.x + r.width;
        if (i == 0 || r.y + r.height > h) h = r.y + r.height;
    }
    *windowWidth = w;
    *windowHeight = h;
    return 0;
}

int ApplyHaarClassifier(const float* src, int srcStep, const float* norm, int normStep, unsigned char* mask,
                        int maskStep, int width, int height, int* positive, float threshold,
                        const ZEVA_HaarClassifier* classifier) {
    if (!src || !norm || !mask || !positive || !classifier || srcStep <= 0 || normStep <= 0 || maskStep <= 0 ||
        width <= 0 || height <= 0)
        return kBadArgument;
    const ZEVA_HaarClassifier& c = *classifier;
    if (c.count > 0 && (!c.rects || !c.weights || !c.thresholds || !c.valuesBelow || !c.valuesAbove || !c.rectCounts))
        return kBadArgument;
    // *positive is both input and output. On entry, a value of at least width*height makes every
    // position tested regardless of the mask; otherwise only positions with a nonzero mask byte
    // are tested.
    const bool everyPosition = int64_t(*positive) >= int64_t(width) * height;
    int accepted = 0;
    for (int y = 0; y < height; ++y) {
        unsigned char* m = mask + int64_t(y) * maskStep;
        const float* n = norm + int64_t(y) * normStep;
        for (int x = 0; x < width; ++x) {
            if (!everyPosition && m[x] == 0) continue;
            float stage = 0;
            // rect walks the rect and weight arrays across all features in order, feature k taking
            // the next rectCounts[k] entries.
            int rect = 0;
            for (int k = 0; k < c.count; ++k) {
                float feature = 0;
                const int nr = c.rectCounts[k] > 0 ? c.rectCounts[k] : 0;
                for (int i = 0; i < nr; ++i, ++rect) {
                    const ZEVA_Rectangle& r = c.rects[rect];
                    const float* top = src + int64_t(y + r.y) * srcStep + x + r.x;
                    const float* bottom = src + int64_t(y + r.y + r.height) * srcStep + x + r.x;
                    // Rectangle sum from the integral image's four corners. src must be readable
                    // out to row y+r.y+r.height and column x+r.x+r.width.
                    feature += c.weights[rect] * (top[0] - top[r.width] - bottom[0] + bottom[r.width]);
                }
                // The feature threshold is scaled by this position's norm value. For example,
                // threshold 0.5, norm 2 and feature 0.8 give 1.0 > 0.8, so valuesBelow is chosen.
                stage += c.thresholds[k] * n[x] > feature ? c.valuesBelow[k] : c.valuesAbove[k];
            }
            // A rejected position has its mask byte cleared. An accepted one is only counted, and
            // its mask byte is not written.
            if (threshold > stage)
                m[x] = 0;
            else
                ++accepted;
        }
    }
    *positive = accepted;
    return 0;
}
