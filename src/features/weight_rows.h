// The quantised regression weights of one cascade stage in the order the
// search reads them, and the kernels that add a row of them, de-quantised,
// to a shape increment.
//
// The stored tables hold a stage as signed bytes [component c][point j]
// [code]; the search adds, for each of the 350 tree outcomes, the 140
// components of one (point, code) pair. WeightRows keeps the bytes
// transposed to [point j][code][component c], so that one outcome is one
// short run of bytes, and the search de-quantises them as it adds: the model
// then takes 1.6 MB a stage instead of 6.3 MB of floats, and start-up only
// moves bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "features/feature_points.h"

// Bytes of a row: the 140 components of an outcome and four zero bytes, so
// that a row is nine whole 16-byte vectors.
constexpr int kWeightRowBytes = 144;

class WeightRows {
public:
    // From one stage's stored table (kFeaturePointCount * 160 * 140 signed
    // bytes [c][j][code]).
    explicit WeightRows(const int8_t* stageBytes);
    ~WeightRows();
    WeightRows(const WeightRows&) = delete;
    WeightRows& operator=(const WeightRows&) = delete;

    // The row of outcome `code` (0..159) of point `point`: kWeightRowBytes
    // bytes, components 0..139 then zeros.
    const int8_t* row(int point, int code) const {
        return bytes_ + (size_t(point) * kRowsPerPoint + size_t(code)) * kWeightRowBytes;
    }

    static constexpr int kRowsPerPoint = 160;

private:
    int8_t* bytes_;
};

// acc[c] += the de-quantised value of row[c], for c in 0..kWeightRowBytes-1,
// each value exactly the float DequantisationTable() holds for its byte (so
// the sums are those of float rows made from the table, added in the same
// order).
using AddWeightRowFn = void (*)(float* acc, const int8_t* row);

// The table lookup itself: the reference the vector forms are tested against.
void AddWeightRowReference(float* acc, const int8_t* row);
void AddWeightRowSSE2(float* acc, const int8_t* row);
// Null when the processor has no AVX2, or no AVX-512F.
AddWeightRowFn AddWeightRowAVX2();
AddWeightRowFn AddWeightRowAVX512();
// The fastest form this processor runs (as limited by cpu::limit_features).
AddWeightRowFn AddWeightRowKernel();

// The same for n rows in turn, the sums kept in registers between rows
// (one row after another through memory waits for each store): the sums
// of n calls of the one-row form. Null without AVX-512F.
using AddWeightRowsFn = void (*)(float* acc, const int8_t* const* rows, int n);
AddWeightRowsFn AddWeightRowsAVX512();
