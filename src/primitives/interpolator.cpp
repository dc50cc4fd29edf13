#include "primitives/interpolator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "imaging/imaging.h"
#include "pool/parallel_for.h"
#include "primitives/rbf_row.h"

// ------------------------------------------------------------------ matrix helpers

void InitFloatPic(TPic& pic, int rows, int cols) {
    rows = std::max(rows, 0);
    cols = std::max(cols, 0);
    pic.rows = rows;
    pic.cols = cols;
    pic.data = new float*[static_cast<size_t>(rows)]();
    try {
        for (int r = 0; r < rows; ++r) pic.data[r] = new float[static_cast<size_t>(cols)]();
    } catch (...) {
        FreeFloatPic(pic);  // rows not reached are null
        throw;
    }
}

void FreeFloatPic(TPic& pic) {
    if (pic.data) {
        for (int r = 0; r < pic.rows; ++r) delete[] pic.data[r];
        delete[] pic.data;
    }
    pic = TPic{};
}

void SwapColumns(TPic& pic, int a, int b) {
    for (int r = 0; r < pic.rows; ++r) std::swap(pic.data[r][a], pic.data[r][b]);
}

void SwapColumns2(TPic& pic, int a, int b) {
    for (int c = 0; c < pic.cols; ++c) std::swap(pic.data[a][c], pic.data[b][c]);
}

void CopyFloat(TPic& dst, TPic& src) {
    for (int r = 0; r < src.rows; ++r) std::copy(src.data[r], src.data[r] + src.cols, dst.data[r]);
}

// ------------------------------------------------------------------ solver

namespace {

// Gauss-Jordan elimination with column pivoting, all in float. V holds n + 2
// vectors of m values: the coefficients of variable k in every equation
// (k < n), then the two right-hand sides. perm[s] is the variable held by
// slot s. Returns the number of slots that found a pivot.
int Eliminate(std::vector<float>& V, int n, int m, std::vector<int>& perm) {
    auto vec = [&](int k) { return V.data() + static_cast<size_t>(k) * m; };
    // A pivot at or below this counts as none: the system is singular there,
    // and dividing by the rounding residue would give values without meaning.
    float scale = 0;
    for (int k = 0; k < n; ++k)
        for (int l = 0; l < m; ++l) scale = std::max(scale, std::fabs(vec(k)[l]));
    const float tolerance = scale * static_cast<float>(std::max(n, m)) * FLT_EPSILON;

    std::vector<float> pivotVector(static_cast<size_t>(m));
    const int steps = std::min(n, m);
    for (int i = 0; i < steps; ++i) {
        // The first variable with the largest magnitude in equation i.
        int best = -1;
        float bestMagnitude = tolerance;
        for (int k = i; k < n; ++k) {
            const float v = std::fabs(vec(k)[i]);
            if (v > bestMagnitude) {
                bestMagnitude = v;
                best = k;
            }
        }
        if (best < 0) return i;
        if (best != i) {
            std::swap_ranges(vec(i), vec(i) + m, vec(best));
            std::swap(perm[static_cast<size_t>(i)], perm[static_cast<size_t>(best)]);
        }
        const float r = 1.0f / vec(i)[i];
        for (int k = 0; k < n + 2; ++k) vec(k)[i] *= r;
        // Every other equation loses variable i: V[k][l] -= V[k][i] * V[i][l],
        // all from the values before this step (V[i] is saved first).
        std::copy(vec(i), vec(i) + m, pivotVector.begin());
        const float* f = pivotVector.data();
        for (int k = 0; k < n + 2; ++k) {
            float* row = vec(k);
            const float a = row[i];
            if (a == 0) continue;
            for (int l = 0; l < i; ++l) row[l] -= a * f[l];
            for (int l = i + 1; l < m; ++l) row[l] -= a * f[l];
        }
    }
    return steps;
}

}  // namespace

void SolveMatrix(TPic& a, TPicLine b1, TPicLine b2, TPicLine& x1, TPicLine& x2) {
    const int n = a.rows;  // variables
    const int m = a.cols;  // equations
    if (n <= 0 || m <= 0) return;
    std::vector<float> V(static_cast<size_t>(n + 2) * m);
    for (int k = 0; k < n; ++k) std::copy(a.data[k], a.data[k] + m, V.begin() + static_cast<std::ptrdiff_t>(k) * m);
    std::copy(b1.data, b1.data + m, V.begin() + static_cast<std::ptrdiff_t>(n) * m);
    std::copy(b2.data, b2.data + m, V.begin() + static_cast<std::ptrdiff_t>(n + 1) * m);
    const int size = std::max(n, m);
    std::vector<int> perm(static_cast<size_t>(size));
    for (int k = 0; k < size; ++k) perm[static_cast<size_t>(k)] = k;

    const int pivots = Eliminate(V, n, m, perm);

    // Back-substitution, from the last equation up. Variables whose slot
    // found no pivot take 0 and their equations are left out.
    const float* rhs1 = V.data() + static_cast<size_t>(n) * m;
    const float* rhs2 = rhs1 + m;
    std::vector<float> s1(static_cast<size_t>(size), 0.0f), s2(s1);
    for (int j = m; j >= 1; --j) {
        const int e = j - 1;
        const size_t var = static_cast<size_t>(perm[static_cast<size_t>(e)]);
        if (e >= pivots && e < n) {
            s1[var] = 0;
            s2[var] = 0;
            continue;
        }
        float sum1 = 0, sum2 = 0;
        for (int k = j; k < n; ++k) {
            const float c = V[static_cast<size_t>(k) * m + static_cast<size_t>(e)];
            const size_t other = static_cast<size_t>(perm[static_cast<size_t>(k)]);
            sum1 += c * s1[other];
            sum2 += c * s2[other];
        }
        s1[var] = rhs1[e] - sum1;
        s2[var] = rhs2[e] - sum2;
    }
    // Writes stop at each output line's count.
    std::copy(s1.begin(), s1.begin() + std::min(size, std::max(x1.count, 0)), x1.data);
    std::copy(s2.begin(), s2.begin() + std::min(size, std::max(x2.count, 0)), x2.data);
}

// ------------------------------------------------------------------ interpolator

namespace {

// Distance as the interpolator measures it: float differences, squares
// summed in double, the sum rounded to float, the root in float.
float PointDistance(const TSPoint& a, const TSPoint& b) {
    const float dx = a.x - b.x;
    const float dy = a.y - b.y;
    const float sum = static_cast<float>(double(dx) * dx + double(dy) * dy);
    return std::sqrt(sum);
}

// Points closer than this to an earlier point are merged into it.
constexpr float kMergeDistance = 0.5f;

}  // namespace

void TInterpolator::Clear() {
    points.clear();
    shifts.clear();
    weights.clear();
}

void TInterpolator::Add(float x, float y, float dx, float dy) {
    points.push_back({x, y});
    shifts.push_back({dx, dy});
}

void TInterpolator::AddNoDup(float x, float y, float dx, float dy) {
    for (size_t i = 0; i < points.size();) {
        if (std::fabs(points[i].x - x) <= 4 && std::fabs(points[i].y - y) <= 4) {
            points.erase(points.begin() + static_cast<std::ptrdiff_t>(i));
            shifts.erase(shifts.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    Add(x, y, dx, dy);
}

void TInterpolator::Delete(int i) {
    if (i < 0 || static_cast<size_t>(i) >= points.size()) return;
    points.erase(points.begin() + i);
    shifts.erase(shifts.begin() + i);
}

void TInterpolator::DeleteLast(int k) {
    if (k <= 0) return;
    const size_t keep = points.size() > static_cast<size_t>(k) ? points.size() - static_cast<size_t>(k) : 0;
    points.resize(keep);
    shifts.resize(keep);
}

void TInterpolator::AddCorners(float w, float h, float dx, float dy) {
    Add(0, 0, dx, dy);
    Add(w - 1, 0, dx, dy);
    Add(0, h - 1, dx, dy);
    Add(w - 1, h - 1, dx, dy);
}

void TInterpolator::Calculate() {
    const size_t n = points.size();
    if (n == 0) return;
    if (shifts.size() < n) throw std::out_of_range("TInterpolator: a point without displacement");

    // Merge coincident points: each point joins the first earlier
    // representative within kMergeDistance; representatives carry the mean
    // displacement of their group.
    std::vector<size_t> unique;          // representatives, in order
    std::vector<size_t> group(n);        // index into unique of each point
    for (size_t i = 0; i < n; ++i) {
        size_t g = unique.size();
        for (size_t u = 0; u < unique.size(); ++u) {
            if (PointDistance(points[i], points[unique[u]]) < kMergeDistance) {
                g = u;
                break;
            }
        }
        if (g == unique.size()) unique.push_back(i);
        group[i] = g;
    }
    const size_t u = unique.size();
    std::vector<double> sumX(u, 0), sumY(u, 0);
    std::vector<int> members(u, 0);
    for (size_t i = 0; i < n; ++i) {
        sumX[group[i]] += shifts[i].x;
        sumY[group[i]] += shifts[i].y;
        ++members[group[i]];
    }

    // Shape constants: a tenth of the distance to the nearest other point, at least 1.
    std::vector<float> uniqueShape(u);
    for (size_t a = 0; a < u; ++a) {
        float nearest = 10000000.0f;
        for (size_t b = 0; b < u; ++b)
            if (a != b) nearest = std::min(nearest, PointDistance(points[unique[a]], points[unique[b]]));
        uniqueShape[a] = std::max(1.0f, nearest / 10);
    }
    shape.assign(n, 0);
    for (size_t i = 0; i < n; ++i) shape[i] = uniqueShape[group[i]];

    weights.assign(n, TSPoint{0, 0});
    if (kernel != 0 && kernel != 1) return;  // the zero kernel: nothing to solve

    // Row j (the weight of point j), position h (the equation at point h):
    // the kernel of point j evaluated at point h, as the field evaluates it,
    // so that the field passes through every given displacement.
    TPic M;
    InitFloatPic(M, static_cast<int>(u), static_cast<int>(u));
    struct Release {
        TPic& pic;
        ~Release() { FreeFloatPic(pic); }
    } release{M};
    std::vector<float> bx(u), by(u), wx(u), wy(u);
    for (size_t j = 0; j < u; ++j) {
        const float c = uniqueShape[j];
        for (size_t h = 0; h < u; ++h) {
            const float d = PointDistance(points[unique[j]], points[unique[h]]);
            M.data[j][h] = kernel == 0 ? std::sqrt(d * d + c * c) : 1.0f / std::sqrt(d * d + 225.0f);
        }
        bx[j] = static_cast<float>(sumX[j] / members[j]);
        by[j] = static_cast<float>(sumY[j] / members[j]);
    }
    TPicLine X{static_cast<int>(u), bx.data()}, Y{static_cast<int>(u), by.data()};
    TPicLine Wx{static_cast<int>(u), wx.data()}, Wy{static_cast<int>(u), wy.data()};
    SolveMatrix(M, X, Y, Wx, Wy);

    bool finite = true;
    for (size_t j = 0; j < u; ++j) finite = finite && std::isfinite(wx[j]) && std::isfinite(wy[j]);
    if (!finite) return;  // non-finite input: a zero field rather than NaN
    for (size_t j = 0; j < u; ++j) weights[unique[j]] = {wx[j], wy[j]};
}

void TInterpolator::CheckCalculated() const {
    if (weights.size() < points.size() || (kernel == 0 && shape.size() < points.size()))
        throw std::out_of_range("TInterpolator: weights not calculated for every point");
}

float TInterpolator::Value(int axis, TSPoint p) const {
    if (points.empty() || (kernel != 0 && kernel != 1)) return 0;
    CheckCalculated();
    float sum = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const float w = axis == 1 ? weights[i].x : weights[i].y;
        const float dx = p.x - points[i].x;
        const float dy = p.y - points[i].y;
        if (kernel == 0) {
            const float s = std::sqrt(dx * dx + dy * dy);
            sum += w * std::sqrt(s * s + shape[i] * shape[i]);
        } else {
            sum += w / std::sqrt(dx * dx + dy * dy + 225.0f);
        }
    }
    return sum;
}

float TInterpolator::Mapping(int axis, float x, float y) const {
    if (points.empty() || (kernel != 0 && kernel != 1)) return 0;
    CheckCalculated();
    float sum = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const float w = axis == 1 ? weights[i].x : weights[i].y;
        const double dx = x - points[i].x;
        const double dy = y - points[i].y;
        if (kernel == 0) {
            const double c = shape[i];
            sum += w * std::sqrt(static_cast<float>(c * c + dx * dx + dy * dy));
        } else {
            sum += w / std::sqrt(static_cast<float>(dx * dx + dy * dy + 225.0));
        }
    }
    return sum;
}

namespace {

// The clamps of a grid sample: the target position + d stays at or above 1
// and, rounded, at or below limit (the last column or row but one). A value
// that is not a number becomes 0 first.
inline float ClampGridValue(float d, float position, float limit) {
    if (!(d == d)) d = 0;
    if (position + d < 1) d = 1 - position;
    if (std::nearbyint(d) + position > limit) d = limit - position;
    return d;
}

// Keeps position + d within [0, limit] (images less than two pixels wide or
// high, which have no half-resolution grid); NaN becomes 0 first.
inline float LimitDisplacement(float d, float position, float limit) {
    if (!(d == d)) d = 0;
    if (position + d < 0) d = -position;
    if (position + d > limit) d = limit - position;
    return d;
}

// Linear enlargement of a gw x gh grid to w x h that puts grid sample (i, j)
// at pixel (2i, 2j): odd pixels take the mean of their two neighbours, the
// pixels past the last sample repeat it.
void EnlargeHalfGrid(const float* grid, int gw, int gh, float* map, int w, int h) {
    std::vector<float> row(static_cast<size_t>(w));
    auto widen = [&](const float* g, float* out) {
        for (int x = 0; x < w; ++x) {
            const int i0 = std::min(x / 2, gw - 1);
            const int i1 = std::min(i0 + 1, gw - 1);
            out[x] = (x & 1) && i1 != i0 ? 0.5f * (g[i0] + g[i1]) : g[i0];
        }
    };
    for (int y = 0; y < h; ++y) {
        const int j0 = std::min(y / 2, gh - 1);
        const int j1 = std::min(j0 + 1, gh - 1);
        float* out = map + static_cast<size_t>(y) * w;
        widen(grid + static_cast<size_t>(j0) * gw, out);
        if ((y & 1) && j1 != j0) {
            widen(grid + static_cast<size_t>(j1) * gw, row.data());
            for (int x = 0; x < w; ++x) out[x] = 0.5f * (out[x] + row[x]);
        }
    }
}

// One grid row of the field per task: the samples at columns xs of one
// buffer row, each evaluated at its picture row.
struct FieldRows : mt_Task {
    const std::vector<rbf::Term>& terms;
    const std::vector<float>& xs;
    float* gx;
    float* gy;
    int gw, h, rowStep;
    bool inverse, bottomUp;
    FieldRows(const std::vector<rbf::Term>& t, const std::vector<float>& x, float* outX, float* outY, int gw_, int h_,
              int rowStep_, bool inv, bool up)
        : terms(t), xs(x), gx(outX), gy(outY), gw(gw_), h(h_), rowStep(rowStep_), inverse(inv), bottomUp(up) {}
    void run(int j) override {
        float* ox = gx + static_cast<size_t>(j) * gw;
        float* oy = gy + static_cast<size_t>(j) * gw;
        const int r = j * rowStep;  // buffer row
        const float pictureY = static_cast<float>(bottomUp ? h - 1 - r : r);
        rbf::row_sse2(terms.data(), static_cast<int>(terms.size()), pictureY, xs.data(), gw, inverse, ox, oy);
    }
};

// The field of Mapping at (x, y) for both axes.
void MappingPair(const TInterpolator& ip, float x, float y, float* sx, float* sy) {
    *sx = ip.Mapping(1, x, y);
    *sy = ip.Mapping(0, x, y);
}

}  // namespace

TInterpolator::~TInterpolator() = default;

// The field is evaluated at every second column and buffer row (columns 2i,
// rows 2j), clamped there and enlarged linearly to w x h; the columns and
// rows past the last sample are then kept inside the image. Images less than
// two pixels wide or high have no such grid: they are evaluated at every
// pixel and limited to the image. legacy: top-down rows, the row value not
// negated, the sums of Mapping. Returns the status of the enlargement.
int TInterpolator::Flow(float* xMap, float* yMap, int w, int h, bool legacy) const {
    if (w <= 0 || h <= 0) return imaging::kStatusSizeError;
    if (!points.empty() && (kernel == 0 || kernel == 1)) CheckCalculated();
    const bool halfGrid = w >= 2 && h >= 2;
    const int gw = halfGrid ? w / 2 : w;
    const int gh = halfGrid ? h / 2 : h;
    const int step = halfGrid ? 2 : 1;
    std::vector<float> gridX(static_cast<size_t>(gw) * gh), gridY(gridX.size());

    if (legacy) {
        for (int j = 0; j < gh; ++j)
            for (int i = 0; i < gw; ++i)
                MappingPair(*this, static_cast<float>(i * step), static_cast<float>(j * step),
                            &gridX[static_cast<size_t>(j) * gw + i], &gridY[static_cast<size_t>(j) * gw + i]);
    } else {
        // Per point: position, weights and the constant added to the squared
        // distance (c^2 for the multiquadric, 225 for the inverse form).
        std::vector<rbf::Term> terms;
        if (kernel == 0 || kernel == 1) {
            terms.reserve(points.size());
            for (size_t k = 0; k < points.size(); ++k) {
                if (weights[k].x == 0 && weights[k].y == 0) continue;
                terms.push_back({points[k].x, points[k].y, weights[k].x, weights[k].y,
                                 kernel == 0 ? shape[k] * shape[k] : 225.0f});
            }
        }
        std::vector<float> xs(static_cast<size_t>(gw));
        for (int i = 0; i < gw; ++i) xs[static_cast<size_t>(i)] = static_cast<float>(i * step);
        FieldRows rows(terms, xs, gridX.data(), gridY.data(), gw, h, step, kernel == 1, true);
        rows.execute(0, gh);
    }

    for (int j = 0; j < gh; ++j) {
        const float r = static_cast<float>(j * step);
        for (int i = 0; i < gw; ++i) {
            const float x = static_cast<float>(i * step);
            float& u = gridX[static_cast<size_t>(j) * gw + i];
            float& v = gridY[static_cast<size_t>(j) * gw + i];
            // Up the picture is towards lower buffer rows.
            if (!legacy) v = -v;
            if (halfGrid) {
                u = ClampGridValue(u, x, static_cast<float>(w - 2));
                v = ClampGridValue(v, r, static_cast<float>(h - 2));
            } else {
                u = LimitDisplacement(u, x, static_cast<float>(w - 1));
                v = LimitDisplacement(v, r, static_cast<float>(h - 1));
            }
        }
    }

    if (!halfGrid) {
        std::copy(gridX.begin(), gridX.end(), xMap);
        std::copy(gridY.begin(), gridY.end(), yMap);
        return imaging::kStatusOk;
    }
    EnlargeHalfGrid(gridX.data(), gw, gh, xMap, w, h);
    EnlargeHalfGrid(gridY.data(), gw, gh, yMap, w, h);
    // The columns and rows past the last sample (one for even sizes, two for
    // odd ones) repeat it, and its target may lie up to one and a half
    // pixels further on: past the image's edge, where a remap would leave
    // the pixel unfilled. Those targets are limited to the image; no other
    // target can leave it, so nothing else changes.
    const float lastColumn = static_cast<float>(w - 1), lastRow = static_cast<float>(h - 1);
    for (int r = 0; r < h; ++r) {
        float* u = xMap + static_cast<size_t>(r) * w;
        float* v = yMap + static_cast<size_t>(r) * w;
        const float rowLimit = lastRow - static_cast<float>(r);
        for (int x = 0; x < w; ++x) {
            u[x] = std::min(u[x], lastColumn - static_cast<float>(x));
            v[x] = std::min(v[x], rowLimit);
        }
    }
    return imaging::kStatusOk;
}

void TInterpolator::PopFlow(float** xMap, float** yMap, int w, int h, bool useGiven) const {
    const size_t count = w > 0 && h > 0 ? static_cast<size_t>(w) * static_cast<size_t>(h) : 0;
    if (!useGiven) {
        *xMap = new float[count];
        try {
            *yMap = new float[count];
        } catch (...) {
            delete[] *xMap;
            *xMap = nullptr;
            throw;
        }
    }
    Flow(*xMap, *yMap, w, h, false);
}

int TInterpolator::PopFlow_Legacy(float** xMap, float** yMap, int w, int h) const {
    const size_t count = w > 0 && h > 0 ? static_cast<size_t>(w) * static_cast<size_t>(h) : 0;
    float* x = new float[count];
    float* y = nullptr;
    int status = 0;
    try {
        y = new float[count];
        status = Flow(x, y, w, h, true);
    } catch (...) {
        delete[] x;
        delete[] y;
        throw;
    }
    *xMap = x;
    *yMap = y;
    return status;
}
