// One output row of the rectified pooling of an interleaved map: 3 x 3
// windows with stride 2, cut at the top and left edges. The layer after the
// pooling and the fused first layer share it.
#pragma once

#include <cstddef>

// out[ox * 2D + c] = max(0, largest of channel c in the window of column ox)
// and out[ox * 2D + D + c] = max(0, -smallest), for ox < w2 (2 * w2 <= w).
// `above`, `at` and `below` are the window's rows, each w columns of D
// interleaved channels (the first output row passes its row 0 as `above`).
// Column "-1" repeats column 0. `hi` and `lo` hold (w + 1) * D floats each,
// scratch. NaN follows the comparison order of the planar form.
void rectified_pool_row(const float* above, const float* at, const float* below, int w, int D, int w2, float* hi,
                        float* lo, float* out);

// Floats of the scratch rectified_pool_row needs for a row of w columns.
inline size_t rectified_pool_scratch_floats(int w, int D) { return size_t(2) * (size_t(w) + 1) * size_t(D); }
