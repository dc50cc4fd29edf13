// Feature points averaged over several detector runs on slightly shifted
// face positions, which damps the frame-to-frame jitter of single runs.
#pragma once

#include "zeva.h"

// Runs are bounded: more than this many shifted runs add cost, not accuracy.
constexpr int kMaxJitterRuns = 64;

// The integer shift of run `run` out of `runs` for a face `width` pixels wide.
int JitterShift(int run, int runs, int width);

// Averages `runs` feature runs (at most kMaxJitterRuns are made) on the
// pool. With computeDeviation, deviation is the spread of the inner points
// across the runs relative to the face size, else 0. Returns 0, or -1 when
// runs is below 1 (nothing written).
int watchdog_DetectFacialFeaturesInRegionAverage(ZEVA_ImageHandle image, const TFacePosition* position,
                                                 ZEVA_Features* features, int runs, bool computeDeviation,
                                                 float& deviation);
