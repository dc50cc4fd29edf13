// Truncation helpers of the grid code: toward zero, limited to the int
// range, so that far-off or broken coordinates never overflow.
#pragma once

#include <climits>

// Truncates toward zero; NaN gives 0.
inline int grid_sat(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT_MAX;
    if (v <= -2147483648.0) return INT_MIN;
    return int(v);
}

inline int grid_trunc(float v) { return grid_sat(double(v)); }
