// The inner loop of the dense radial-basis field: one row of samples at
// columns xs[0..n-1] and one picture row, summed over every control point.
// For each point k, in float and in this order:
//   kernel value v = sqrt(((xs[i] - x_k)^2 + (y - y_k)^2) + add_k), or 1 / v when inverse,
//   sx[i] += wx_k * v, sy[i] += wy_k * v.
#pragma once

namespace rbf {

struct Term {
    float x, y, wx, wy, add;  // position, weights, c^2 (multiquadric) or 225 (inverse)
};

void row_scalar(const Term* terms, int count, float y, const float* xs, int n, bool inverse, float* sx, float* sy);
// Gives the same values as row_scalar, four samples at a time.
void row_sse2(const Term* terms, int count, float y, const float* xs, int n, bool inverse, float* sx, float* sy);

}  // namespace rbf
