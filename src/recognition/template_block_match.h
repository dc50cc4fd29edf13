// Blocks of template pairs matched at once, for list-against-list matching,
// one-against-many searches and the tracker's memory. Every pair is summed
// in index order as a chain of fused multiply-adds, exactly as the pair
// matcher sums it, so each similarity equals ZEVA_MatchFaces's bit for bit:
// the speed comes from register tiles of several rows by several columns
// (one pair per vector lane) and from a block of rows kept in the cache
// while packed panels of columns pass over it, never from splitting a sum.
#pragma once

#include <cstddef>

#include "zeva.h"

namespace zeva {

// Most columns one call takes. They are packed into the thread's scratch,
// which stays in the second-level cache while the rows pass over it, a few
// at a time.
constexpr int kBlockMatchColumns = 512;
// Columns are matched this many at a time: a block of a multiple of it
// leaves no lane of a register tile idle.
constexpr int kBlockMatchColumnStep = 32;
static_assert(kBlockMatchColumns % kBlockMatchColumnStep == 0, "whole steps in a block");

// out[r * stride + c] = the similarity ZEVA_MatchFaces writes for rows[r]
// and columns[c] (0 for a pair it refuses: a wrong magic or version), for
// r < nRows and c < nColumns <= kBlockMatchColumns.
// Picks the widest form this processor has; re-entrant.
void MatchTemplateBlock(const ZEVA_FaceTemplate2* const* rows, int nRows, const ZEVA_FaceTemplate2* const* columns,
                        int nColumns, float* out, size_t stride);

// The form MatchTemplateBlock takes now: "avx512", "avx2" or "portable"
// (tests limit the processor's features to drive each).
const char* TemplateBlockForm();

}  // namespace zeva
