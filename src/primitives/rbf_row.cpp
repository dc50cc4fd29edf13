/*
 * Sums, for one picture row y, every control point's weighted kernel into sx and sy at each column
 * of xs: row_scalar one column at a time, row_sse2 four columns at a time, handing any leftover
 * columns to row_scalar.
 */
#include "primitives/rbf_row.h"

#include <emmintrin.h>

#include <cmath>

namespace rbf {

void row_scalar(const Term* terms, int count, float y, const float* xs, int n, bool inverse, float* sx, float* sy) {
    // The sums below only add, so both outputs are zeroed first; callers need not clear them.
    for (int i = 0; i < n; ++i) sx[i] = sy[i] = 0;
    for (int k = 0; k < count; ++k) {
        const Term& t = terms[k];
        const float dy = y - t.y;
        const float dy2 = dy * dy;
        for (int i = 0; i < n; ++i) {
            const float dx = xs[i] - t.x;
            // Grouped as in row_sse2 (squares first, then add), so both forms round alike.
            float v = std::sqrt((dx * dx + dy2) + t.add);
            if (inverse) v = 1.0f / v;
            sx[i] += t.wx * v;
            sy[i] += t.wy * v;
        }
    }
}

void row_sse2(const Term* terms, int count, float y, const float* xs, int n, bool inverse, float* sx, float* sy) {
    int i = 0;
    // With n = 10, groups start at 0 and 4, and columns 8 and 9 go to row_scalar below.
    for (; i + 4 <= n; i += 4) {
        const __m128 x = _mm_loadu_ps(xs + i);
        __m128 ax = _mm_setzero_ps(), ay = _mm_setzero_ps();
        for (int k = 0; k < count; ++k) {
            const Term& t = terms[k];
            const float dy = y - t.y;
            const __m128 dx = _mm_sub_ps(x, _mm_set1_ps(t.x));
            const __m128 squares = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_set1_ps(dy * dy));
            __m128 v = _mm_sqrt_ps(_mm_add_ps(squares, _mm_set1_ps(t.add)));
            if (inverse) v = _mm_div_ps(_mm_set1_ps(1.0f), v);
            ax = _mm_add_ps(ax, _mm_mul_ps(_mm_set1_ps(t.wx), v));
            ay = _mm_add_ps(ay, _mm_mul_ps(_mm_set1_ps(t.wy), v));
        }
        _mm_storeu_ps(sx + i, ax);
        _mm_storeu_ps(sy + i, ay);
    }
    // Offsetting xs, sx and sy makes the tail index 0 line up with column i.
    if (i < n) row_scalar(terms, count, y, xs + i, n - i, inverse, sx + i, sy + i);
}

}  // namespace rbf
