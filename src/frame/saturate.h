// Float-to-int conversion for values that come from outside (host face
// positions, points, factors): C++ leaves the conversion of NaN and of
// out-of-range values undefined, so every such truncation goes through
// here.
#pragma once

#include <cstdint>
#include <limits>

namespace zeva {

// Truncates toward zero into int32; NaN gives 0, values beyond the range
// give its nearest end.
inline int32_t saturate_int(double v) {
    if (v != v) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

// int64 sums of int32 values brought back into int32.
inline int32_t saturate_int(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

inline int32_t saturate_int(float v) { return saturate_int(double(v)); }

}  // namespace zeva
