#include "primitives/interpolator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "frame/parallel_for.h"
#include "imaging/imaging.h"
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

void SolveMatrix(TPic& a, TPicLine b1, TPicLine b2, TPicLine& x1, TPicLine& x2) {
    const int n = a.rows;  // variables
    const int m = a.cols;  // equations
    if (n <= 0 || m <= 0) return;
    const int width = n + 2;  // the variables' coefficients, then the two right-hand sides

    // Equation-major copy in double: E[l * width + k] is the coefficient of
    // variable slot k in equation l, so that row operations are contiguous.
    std::vector<double> E(static_cast<size_t>(m) * width);
    double scale = 0;
    for (int l = 0; l < m; ++l) {
        double* row = &E[static_cast<size_t>(l) * width];
        for (int k = 0; k < n; ++k) {
            row[k] = a.data[k][l];
            scale = std::max(scale, std::fabs(row[k]));
        }
        row[n] = b1.data[l];
        row[n + 1] = b2.data[l];
    }
    // Pivots at or below this count as zero: the system is singular there.
    const double tolerance = scale * std::max(n, m) * 4 * DBL_EPSILON;

    std::vector<int> perm(static_cast<size_t>(n));  // variable held by each slot
    for (int k = 0; k < n; ++k) perm[static_cast<size_t>(k)] = k;
    std::vector<int> equationOf(static_cast<size_t>(n), -1);  // equation solved for each pivot slot
    int pivots = 0;

    for (int l = 0; l < m && pivots < n; ++l) {
        double* eq = &E[static_cast<size_t>(l) * width];
        int best = -1;
        double bestMagnitude = tolerance;
        for (int k = pivots; k < n; ++k) {
            const double v = std::fabs(eq[k]);
            if (v > bestMagnitude) {
                bestMagnitude = v;
                best = k;
            }
        }
        if (best < 0) continue;  // dependent (or inconsistent) equation: left out
        const int p = pivots++;
        if (best != p) {
            for (int e = 0; e < m; ++e) std::swap(E[static_cast<size_t>(e) * width + p], E[static_cast<size_t>(e) * width + best]);
            std::swap(perm[static_cast<size_t>(p)], perm[static_cast<size_t>(best)]);
        }
        const double r = 1.0 / eq[p];
        for (int k = 0; k < width; ++k) eq[k] *= r;
        for (int e = 0; e < m; ++e) {
            if (e == l) continue;
            double* other = &E[static_cast<size_t>(e) * width];
            const double f = other[p];
            if (f == 0) continue;
            for (int k = 0; k < width; ++k) other[k] -= f * eq[k];
        }
        equationOf[static_cast<size_t>(p)] = l;
    }

    // Every pivot column is now a unit column; variables without a pivot
    // take 0, so each pivot variable is its equation's right-hand side.
    auto put = [](TPicLine& x, int index, double value) {
        if (index < x.count) x.data[index] = static_cast<float>(value);
    };
    for (int s = 0; s < n; ++s) {
        const int l = equationOf[static_cast<size_t>(s)];
        const int var = perm[static_cast<size_t>(s)];
        if (l < 0) {
            put(x1, var, 0);
            put(x2, var, 0);
        } else {
            put(x1, var, E[static_cast<size_t>(l) * width + n]);
            put(x2, var, E[static_cast<size_t>(l) * width + n + 1]);
        }
    }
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

// Keeps position + d within [0, limit]; NaN becomes 0 first.
inline float LimitDisplacement(float d, float position, float limit) {
    if (!(d == d)) d = 0;
    if (position + d < 0) d = -position;
    if (position + d > limit) d = limit - position;
    return d;
}

}  // namespace

// Evaluates the field on a half-resolution grid (or at every pixel of an
// image less than two pixels wide or high), resizes it bilinearly to
// w x h and limits every displacement to the image. bottomUp selects
// buffer-row order with the row displacement negated.
void TInterpolator::Flow(float* xMap, float* yMap, int w, int h, bool bottomUp) const {
    if (w <= 0 || h <= 0) return;
    if (!points.empty()) CheckCalculated();
    const bool halfGrid = w >= 2 && h >= 2;
    const int gw = halfGrid ? w / 2 : w;
    const int gh = halfGrid ? h / 2 : h;
    // Grid sample (i, j) sits at pixel (i * w / gw, j * h / gh), where the
    // bilinear resize places it; for even sizes that is (2i, 2j).
    const float sx = static_cast<float>(w) / gw;
    const float sy = static_cast<float>(h) / gh;

    std::vector<float> gridX(static_cast<size_t>(gw) * gh), gridY(gridX.size());
    std::vector<float> columns(static_cast<size_t>(gw));
    for (int i = 0; i < gw; ++i) columns[static_cast<size_t>(i)] = i * sx;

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

    struct _TaskRunner_ : mt_Task {
        const std::vector<rbf::Term>& terms;
        const std::vector<float>& columns;
        float* gx;
        float* gy;
        int gw, h;
        float sy;
        bool inverse, bottomUp;
        _TaskRunner_(const std::vector<rbf::Term>& t, const std::vector<float>& c, float* x, float* y, int gw_, int h_,
                     float sy_, bool inv, bool up)
            : terms(t), columns(c), gx(x), gy(y), gw(gw_), h(h_), sy(sy_), inverse(inv), bottomUp(up) {}
        void run(int j) override {
            float* ox = gx + static_cast<size_t>(j) * gw;
            float* oy = gy + static_cast<size_t>(j) * gw;
            const float row = j * sy;
            const float pictureY = bottomUp ? static_cast<float>(h - 1) - row : row;
            rbf::row_sse2(terms.data(), static_cast<int>(terms.size()), pictureY, columns.data(), gw, inverse, ox, oy);
            if (bottomUp)
                for (int i = 0; i < gw; ++i) oy[i] = -oy[i];
        }
    } runner(terms, columns, gridX.data(), gridY.data(), gw, h, sy, kernel == 1, bottomUp);
    runner.execute(0, gh);

    if (halfGrid) {
        const imaging::Size gridSize{gw, gh}, mapSize{w, h};
        const int gridStep = gw * static_cast<int>(sizeof(float));
        const int mapStep = w * static_cast<int>(sizeof(float));
        imaging::resize_bilinear_32f_c1(gridX.data(), gridStep, gridSize, xMap, mapStep, mapSize);
        imaging::resize_bilinear_32f_c1(gridY.data(), gridStep, gridSize, yMap, mapStep, mapSize);
    } else {
        std::copy(gridX.begin(), gridX.end(), xMap);
        std::copy(gridY.begin(), gridY.end(), yMap);
    }

    const float lastColumn = static_cast<float>(w - 1), lastRow = static_cast<float>(h - 1);
    for (int r = 0; r < h; ++r) {
        float* ux = xMap + static_cast<size_t>(r) * w;
        float* vy = yMap + static_cast<size_t>(r) * w;
        for (int x = 0; x < w; ++x) {
            ux[x] = LimitDisplacement(ux[x], static_cast<float>(x), lastColumn);
            vy[x] = LimitDisplacement(vy[x], static_cast<float>(r), lastRow);
        }
    }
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
    Flow(*xMap, *yMap, w, h, true);
}

int TInterpolator::PopFlow_Legacy(float** xMap, float** yMap, int w, int h) const {
    const size_t count = w > 0 && h > 0 ? static_cast<size_t>(w) * static_cast<size_t>(h) : 0;
    float* x = new float[count];
    float* y = nullptr;
    try {
        y = new float[count];
        Flow(x, y, w, h, false);
    } catch (...) {
        delete[] x;
        delete[] y;
        throw;
    }
    *xMap = x;
    *yMap = y;
    return 0;
}
