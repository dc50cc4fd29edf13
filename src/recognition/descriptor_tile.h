// Many descriptor dot products at once, for list-against-list matching.
// Every product is summed in index order, exactly as DescriptorDot sums
// one pair, so a list match gives bit for bit the similarities of the pair
// match: the vector paths run several pairs side by side, one pair per
// lane, instead of splitting one pair's sum.
#pragma once

#include <cstddef>

namespace zeva {

// Largest tile the kernels take.
constexpr int kTileRows = 64;
constexpr int kTileColumns = 64;

// out[r * outStride + c] = DescriptorDot(rows[r], columns[c]) for r < nRows
// (<= kTileRows) and c < nColumns (<= kTileColumns). Picks the widest path
// this processor has.
void DescriptorDotTile(const float* const* rows, int nRows, const float* const* columns, int nColumns, float* out,
                       size_t outStride);

// The plain loop every path must equal.
void DescriptorDotTileReference(const float* const* rows, int nRows, const float* const* columns, int nColumns,
                                float* out, size_t outStride);

// The SSE2, AVX and AVX-512 paths, for the tests (each only where the
// processor has it).
void DescriptorDotTileSse2(const float* const* rows, int nRows, const float* const* columns, int nColumns, float* out,
                           size_t outStride);
void DescriptorDotTileAvx(const float* const* rows, int nRows, const float* const* columns, int nColumns, float* out,
                          size_t outStride);
void DescriptorDotTileAvx512(const float* const* rows, int nRows, const float* const* columns, int nColumns,
                             float* out, size_t outStride);
bool ProcessorHasAvx();
bool ProcessorHasAvx512();

}  // namespace zeva
