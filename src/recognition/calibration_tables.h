// The two calibration tables of template matching, built into the library:
// 1001 values each, index k standing for the raw score k / 1000 (the raw
// score of two templates is (cosine + 1) / 2).
//   TRR[k]: share of different-person pairs whose raw score is below k / 1000;
//           the matcher reports it, interpolated, as the similarity.
//   FRR[k]: share of same-person pairs whose raw score is below k / 1000.
#pragma once

namespace zeva {

constexpr int kCalibrationRows = 1001;

const float* MatchingTRR();
const float* MatchingFRR();

}  // namespace zeva
