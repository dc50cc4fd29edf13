// The FFT package: radix-2/4 complex transforms, the real transform built
// on a complex one of half the length, and the two-dimensional forms, whose
// row and column passes run several transforms at once (fft_batch.h).
#include "primitives/fft2d.h"

#include "pool/page_memory.h"
#include "pool/thread_store.h"
#include "primitives/cpu_features.h"
#include "primitives/fft_batch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fft2d {
namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// ip[0] holds the number of table entries q: w[k] = cos(2 pi k / (4 q)).
int table_span(const int* ip) { return 4 * ip[0]; }

// cos and sin of 2 pi idx / L from the quarter-wave table (0 <= idx < L).
inline void cos_sin(int idx, int L, const double* w, double& c, double& s) {
    const int q = L / 4, quadrant = idx / q, r = idx % q;
    const double cr = w[r], sr = r == 0 ? 0.0 : w[q - r];
    switch (quadrant) {
        case 0: c = cr, s = sr; break;
        case 1: c = -sr, s = cr; break;
        case 2: c = -cr, s = -sr; break;
        default: c = sr, s = -cr; break;
    }
}

// Twiddles e^{+2 pi i k / N} for k < N / 2, expanded from the table for
// one call into scratch owned by the calling thread.
const double* expand(int N, const int* ip, const double* w) {
    static zeva::ThreadLocal<page_memory::Vector<double>> mine;
    page_memory::Vector<double>& tw = mine.get();
    const int L = table_span(ip);
    tw.resize(size_t(N > 2 ? N : 2));
    for (int k = 0; k < N / 2; ++k) cos_sin(k * (L / N), L, w, tw[size_t(2 * k)], tw[size_t(2 * k + 1)]);
    return tw.data();
}

// What a complex transform of M points needs beyond the data: the pairs
// of the bit-reversal permutation and, per stage of length len, the
// twiddles e^{+2 pi i j / len} for j < len / 2 in a row (so the butterfly
// loop runs over contiguous twiddles). Built once per call of a public
// routine into scratch owned by the calling thread.
struct ComplexPlan {
    int M = 0;
    page_memory::Vector<int> swaps;     // i, j pairs with i < j
    page_memory::Vector<double> stage;  // stage len at offset 2 * (len / 2 - 1)
};

void build_plan(ComplexPlan& plan, int M, const double* tw, int N) {
    plan.M = M;
    plan.swaps.clear();
    for (int i = 0, j = 0; i < M; ++i) {
        if (i < j) plan.swaps.push_back(i), plan.swaps.push_back(j);
        int m = M >> 1;
        while (m >= 1 && j >= m) j -= m, m >>= 1;
        j += m;
    }
    plan.stage.assign(size_t(2 * (M > 1 ? M - 1 : 1)), 0.0);
    for (int len = 2; len <= M; len <<= 1) {
        const int half = len / 2, stride = N / len;
        double* t = plan.stage.data() + 2 * (half - 1);
        for (int j = 0; j < half; ++j) t[2 * j] = tw[2 * j * stride], t[2 * j + 1] = tw[2 * j * stride + 1];
    }
}

// One radix-2 butterfly pair with twiddle (c, s): p, q <- p + wq, p - wq.
#define ZEVA_FFT_BUTTERFLY(pr, pi, qr, qi, c, s)            \
    do {                                                  \
        const double tr_ = (qr) * (c) - (qi) * (s);       \
        const double ti_ = (qr) * (s) + (qi) * (c);       \
        (qr) = (pr) - tr_, (qi) = (pi) - ti_;             \
        (pr) = (pr) + tr_, (pi) = (pi) + ti_;             \
    } while (0)

// Two radix-2 stages at once (distances m and 2m) on four elements; the
// twiddle of the second stage's odd pair is w2 times the quarter turn.
inline void radix4(double& r0, double& i0, double& r1, double& i1, double& r2, double& i2, double& r3, double& i3,
                   double c1, double s1, double c2, double s2, int sign) {
    ZEVA_FFT_BUTTERFLY(r0, i0, r1, i1, c1, s1);
    ZEVA_FFT_BUTTERFLY(r2, i2, r3, i3, c1, s1);
    ZEVA_FFT_BUTTERFLY(r0, i0, r2, i2, c2, s2);
    const double c3 = -sign * s2, s3 = sign * c2;
    ZEVA_FFT_BUTTERFLY(r1, i1, r3, i3, c3, s3);
}

// The stage twiddle j of length len, with the sign of the exponent.
inline void stage_twiddle(const ComplexPlan& plan, int len, int j, int sign, double& c, double& s) {
    const double* t = plan.stage.data() + 2 * (len / 2 - 1);
    c = t[2 * j];
    s = sign * t[2 * j + 1];
}

// The first distance of the radix-4 passes: 2 after a radix-2 pass when
// the number of stages is odd.
inline bool odd_stages(int M) {
    int stages = 0;
    while ((1 << stages) < M) ++stages;
    return stages % 2 == 1;
}

// In-place complex DFT of plan.M points (interleaved re, im) with the sign
// of the exponent.
ZEVA_INLINE_BODY void complex_fft_body(double* a, const ComplexPlan& plan, int sign) {
    const int M = plan.M;
    const int* sw = plan.swaps.data();
    for (size_t k = 0; k < plan.swaps.size(); k += 2) {
        const int i = sw[k], j = sw[k + 1];
        std::swap(a[2 * i], a[2 * j]);
        std::swap(a[2 * i + 1], a[2 * j + 1]);
    }
    int m = 1;
    if (odd_stages(M)) {
        for (int i = 0; i < M; i += 2) ZEVA_FFT_BUTTERFLY(a[2 * i], a[2 * i + 1], a[2 * i + 2], a[2 * i + 3], 1.0, 0.0);
        m = 2;
    }
    if (m == 1 && M >= 4) {  // the first radix-4 pass has no twiddles but the quarter turn
        for (int b = 0; b < M; b += 4) {
            double* e = a + 2 * b;
            const double y0r = e[0] + e[2], y0i = e[1] + e[3], y1r = e[0] - e[2], y1i = e[1] - e[3];
            const double y2r = e[4] + e[6], y2i = e[5] + e[7], y3r = e[4] - e[6], y3i = e[5] - e[7];
            const double tr = -sign * y3i, ti = sign * y3r;  // sign * i * y3
            e[0] = y0r + y2r, e[1] = y0i + y2i, e[4] = y0r - y2r, e[5] = y0i - y2i;
            e[2] = y1r + tr, e[3] = y1i + ti, e[6] = y1r - tr, e[7] = y1i - ti;
        }
        m = 4;
    }
    for (; m < M; m *= 4) {
        for (int b = 0; b < M; b += 4 * m) {
            double* __restrict p = a + 2 * b;
            for (int j = 0; j < m; ++j) {
                double c1, s1, c2, s2;
                stage_twiddle(plan, 2 * m, j, sign, c1, s1);
                stage_twiddle(plan, 4 * m, j, sign, c2, s2);
                double* e = p + 2 * j;
                radix4(e[0], e[1], e[2 * m], e[2 * m + 1], e[4 * m], e[4 * m + 1], e[6 * m], e[6 * m + 1], c1, s1, c2, s2,
                       sign);
            }
        }
    }
}

// The butterfly loops in their AVX2 form (twice the doubles a vector) where
// the processor has it; the results are the same.
ZEVA_TARGET_AVX2 void complex_fft_avx2(double* a, const ComplexPlan& plan, int sign) { complex_fft_body(a, plan, sign); }
void complex_fft(double* a, const ComplexPlan& plan, int sign) {
    if (primitives::have_avx2())
        complex_fft_avx2(a, plan, sign);
    else
        complex_fft_body(a, plan, sign);
}

// Two plans per thread: the rows' and the columns' of a 2-D transform.
ComplexPlan& thread_plan(int which = 0) {
    struct Plans {
        ComplexPlan rows, columns;
    };
    static zeva::ThreadLocal<Plans> plans;
    return which == 0 ? plans.get().rows : plans.get().columns;
}

// The real transform of n values through a complex one of n / 2 points;
// tw holds e^{+2 pi i k / N} with N a multiple of n.
void real_fft(double* a, int n, int isgn, const double* tw, int N, const ComplexPlan& plan) {
    const int M = n / 2, stride = N / n;
    if (isgn >= 0) {
        complex_fft(a, plan, 1);
        const double r0 = a[0], i0 = a[1];
        a[0] = r0 + i0, a[1] = r0 - i0;
        for (int k = 1; k < M - k; ++k) {
            const int j = M - k;
            const double c = tw[2 * k * stride], s = tw[2 * k * stride + 1];
            double* zk = a + 2 * k;
            double* zj = a + 2 * j;
            // E = (Zk + conj Zj) / 2, O = -i (Zk - conj Zj) / 2
            const double er = 0.5 * (zk[0] + zj[0]), ei = 0.5 * (zk[1] - zj[1]);
            const double or_ = 0.5 * (zk[1] + zj[1]), oi = -0.5 * (zk[0] - zj[0]);
            const double wr = c * or_ - s * oi, wi = c * oi + s * or_;  // w^k O
            zk[0] = er + wr, zk[1] = ei + wi;
            zj[0] = er - wr, zj[1] = -(ei - wi);
        }
        return;
    }
    const double x0 = a[0], xh = a[1];
    a[0] = 0.5 * (x0 + xh), a[1] = 0.5 * (x0 - xh);
    for (int k = 1; k < M - k; ++k) {
        const int j = M - k;
        const double c = tw[2 * k * stride], s = tw[2 * k * stride + 1];
        double* xk = a + 2 * k;
        double* xj = a + 2 * j;
        // E = (Xk + conj Xj) / 2, O = conj(w^k) (Xk - conj Xj) / 2
        const double er = 0.5 * (xk[0] + xj[0]), ei = 0.5 * (xk[1] - xj[1]);
        const double dr = 0.5 * (xk[0] - xj[0]), di = 0.5 * (xk[1] + xj[1]);
        const double or_ = c * dr + s * di, oi = c * di - s * dr;
        // Zk = E + i O, Zj = conj(E - i O)
        xk[0] = er - oi, xk[1] = ei + or_;
        xj[0] = er + oi, xj[1] = -(ei - or_);
    }
    complex_fft(a, plan, -1);
}

// Splits (forward) or joins (inverse) the transforms of the two real
// columns 0 and 1, which the column transform ran as one complex column.
void split_real_columns(int n1, int isgn, double** a) {
    for (int k = 1; k < n1 - k; ++k) {
        const int j = n1 - k;
        const double xk0 = a[k][0], xk1 = a[k][1], xj0 = a[j][0], xj1 = a[j][1];
        if (isgn >= 0) {
            a[k][0] = 0.5 * (xk0 + xj0), a[k][1] = 0.5 * (xk1 - xj1);
            a[j][0] = 0.5 * (xk0 - xj0), a[j][1] = 0.5 * (xk1 + xj1);
        } else {
            a[k][0] = xk0 + xj0, a[k][1] = xk1 + xj1;
            a[j][0] = xk0 - xj0, a[j][1] = xj1 - xk1;
        }
    }
}

// The column half of the forward transform after the rows, and the column
// half of the inverse before them.
void finish_forward(int n1, int n2, double** a) {
    if (n1 > 1) detail::columns_complex(a, n1, n2 / 2, 1);
    split_real_columns(n1, 1, a);
}

void start_inverse(int n1, int n2, double** a) {
    split_real_columns(n1, -1, a);
    if (n1 > 1) detail::columns_complex(a, n1, n2 / 2, -1);
}

}  // namespace

void prepare_tables(int n, int* ip, double* w) {
    const int L = std::max(4, n);
    if (ip[0] > 0 && table_span(ip) >= L) return;
    const int q = L / 4;
    for (int k = 0; k < q; ++k) {
        // The smaller angle of each pair gives the more accurate value.
        w[k] = 2 * k <= q ? std::cos(kTwoPi * k / L) : std::sin(kTwoPi * (q - k) / L);
    }
    ip[0] = q;
    ip[1] = L;
}

void cdft(int n, int isgn, double* a, int* ip, double* w) {
    const int M = n / 2;
    if (M < 2) return;
    prepare_tables(M, ip, w);
    ComplexPlan& plan = thread_plan();
    build_plan(plan, M, expand(M, ip, w), M);
    complex_fft(a, plan, isgn >= 0 ? 1 : -1);
}

void rdft(int n, int isgn, double* a, int* ip, double* w) {
    if (n < 2) return;
    prepare_tables(n, ip, w);
    const double* tw = expand(n, ip, w);
    ComplexPlan& plan = thread_plan();
    build_plan(plan, n / 2, tw, n);
    real_fft(a, n, isgn, tw, n, plan);
}

void cdft2d(int n1, int n2, int isgn, double** a, double* /*t*/, int* ip, double* w) {
    if (n1 < 1 || n2 < 2) return;
    prepare_tables(std::max(n1, n2 / 2), ip, w);
    const int sign = isgn >= 0 ? 1 : -1;
    detail::rows_complex(a, n1, n2 / 2, sign);
    if (n1 > 1) detail::columns_complex(a, n1, n2 / 2, sign);
}

void rdft2d(int n1, int n2, int isgn, double** a, double* /*t*/, int* ip, double* w) {
    if (n1 < 1 || n2 < 2) return;
    prepare_tables(std::max(n1, n2), ip, w);
    if (isgn >= 0) {
        detail::rows_forward(a, a, n1, n2);
        finish_forward(n1, n2, a);
        return;
    }
    start_inverse(n1, n2, a);
    detail::rows_inverse(a, a, n1, n2);
}

void rdft2dsort(int n1, int n2, int isgn, double** a) {
    const int h = n1 / 2;
    if (isgn < 0) {
        for (int i = h + 1; i < n1; ++i) {
            a[i][0] = a[i][n2 + 1];
            a[i][1] = a[i][n2];
        }
        a[0][1] = a[0][n2];
        a[h][1] = a[h][n2];
        return;
    }
    for (int i = h + 1; i < n1; ++i) {
        const double minusImag = a[i][0], real = a[i][1];
        a[i][n2] = real;
        a[i][n2 + 1] = minusImag;
        a[n1 - i][n2] = real;
        a[n1 - i][n2 + 1] = -minusImag;
        a[i][0] = a[n1 - i][0];
        a[i][1] = -a[n1 - i][1];
    }
    a[0][n2] = a[0][1];
    a[0][n2 + 1] = 0;
    a[0][1] = 0;
    a[h][n2] = a[h][1];
    a[h][n2 + 1] = 0;
    a[h][1] = 0;
}

// ---- cosine and sine transforms, through complex and real transforms of
// the same or twice the length (scratch owned by the calling thread)

namespace {

// e^{i pi k / (2n)} for k < n, kept per thread for the last n asked for.
const double* quarter_twiddles(int n) {
    struct Twiddles {
        page_memory::Vector<double> q;
        int cached = 0;
    };
    static zeva::ThreadLocal<Twiddles> mine;
    auto& [q, cached] = mine.get();
    if (cached != n) {
        q.resize(size_t(2 * n));
        for (int k = 0; k < n; ++k) {
            q[size_t(2 * k)] = std::cos(kTwoPi * k / (4.0 * n));
            q[size_t(2 * k + 1)] = std::sin(kTwoPi * k / (4.0 * n));
        }
        cached = n;
    }
    return q.data();
}

page_memory::Vector<double>& scratch(int which) {
    struct Pair {
        page_memory::Vector<double> s[2];
    };
    static zeva::ThreadLocal<Pair> mine;
    return mine.get().s[which];
}

// C[k] = sum_j a[j] cos(pi (j + 1/2) k / n) (isgn < 0), or
// C[k] = sum_j a[j] cos(pi j (k + 1/2) / n) (isgn >= 0), n >= 2.
void cosine_transform(int n, int isgn, double* a, int* ip, double* w) {
    prepare_tables(n, ip, w);
    ComplexPlan& plan = thread_plan();
    build_plan(plan, n, expand(n, ip, w), n);
    const double* q = quarter_twiddles(n);
    page_memory::Vector<double>& z = scratch(0);
    z.resize(size_t(2 * n));
    if (isgn < 0) {
        for (int m = 0; m < n / 2; ++m) {
            z[size_t(2 * m)] = a[2 * m], z[size_t(2 * (n - 1 - m))] = a[2 * m + 1];
            z[size_t(2 * m + 1)] = 0, z[size_t(2 * (n - 1 - m) + 1)] = 0;
        }
        complex_fft(z.data(), plan, -1);
        for (int k = 0; k < n; ++k) a[k] = z[size_t(2 * k)] * q[2 * k] + z[size_t(2 * k + 1)] * q[2 * k + 1];
        return;
    }
    for (int j = 0; j < n; ++j) {
        const double re = a[j], im = j == 0 ? 0.0 : -a[n - j], c = q[2 * j], s = q[2 * j + 1];
        z[size_t(2 * j)] = re * c - im * s;
        z[size_t(2 * j + 1)] = re * s + im * c;
    }
    complex_fft(z.data(), plan, 1);
    const double a0 = a[0];
    for (int m = 0; m < n / 2; ++m) {
        a[2 * m] = 0.5 * (z[size_t(2 * m)] + a0);
        a[2 * m + 1] = 0.5 * (z[size_t(2 * (n - 1 - m))] + a0);
    }
}

// The real transform of the 2n values in x, with tables for 2n.
void real_transform_2n(int n, double* x, int* ip, double* w) {
    prepare_tables(2 * n, ip, w);
    const double* tw = expand(2 * n, ip, w);
    ComplexPlan& plan = thread_plan();
    build_plan(plan, n, tw, 2 * n);
    real_fft(x, 2 * n, 1, tw, 2 * n, plan);
}

// Applies a one-dimensional transform to every column of a.
template <class Transform>
void columns(int n1, int n2, double** a, Transform transform) {
    page_memory::Vector<double>& col = scratch(1);
    col.resize(size_t(n1));
    for (int c = 0; c < n2; ++c) {
        for (int r = 0; r < n1; ++r) col[size_t(r)] = a[r][c];
        transform(col.data());
        for (int r = 0; r < n1; ++r) a[r][c] = col[size_t(r)];
    }
}

}  // namespace

void ddct(int n, int isgn, double* a, int* ip, double* w) {
    if (n < 2) return;  // one value is its own transform
    cosine_transform(n, isgn, a, ip, w);
}

void ddst(int n, int isgn, double* a, int* ip, double* w) {
    if (n < 2) return;
    // sin(pi (j + 1/2) (n - k) / n) = (-1)^j cos(pi (j + 1/2) k / n), and the
    // same with the roles of j and k exchanged for the inverse.
    if (isgn < 0) {
        for (int j = 1; j < n; j += 2) a[j] = -a[j];
        cosine_transform(n, -1, a, ip, w);
        std::reverse(a + 1, a + n);  // a[k] = C[n - k], a[0] = C[0] = S[n]
        return;
    }
    std::reverse(a + 1, a + n);  // b[0] = a[0] (the value for j = n), b[j] = a[n - j]
    cosine_transform(n, 1, a, ip, w);
    for (int k = 1; k < n; k += 2) a[k] = -a[k];
}

void dfct(int n, double* a, double* /*t*/, int* ip, double* w) {
    if (n < 2) return;
    page_memory::Vector<double>& x = scratch(0);
    x.resize(size_t(2 * n));
    for (int j = 0; j <= n; ++j) x[size_t(j)] = a[j];
    for (int j = 1; j < n; ++j) x[size_t(2 * n - j)] = a[j];
    const double a0 = a[0], an = a[n];
    real_transform_2n(n, x.data(), ip, w);
    a[0] = 0.5 * (x[0] + a0 + an);
    a[n] = 0.5 * (x[1] + a0 + (n % 2 ? -an : an));
    for (int k = 1; k < n; ++k) a[k] = 0.5 * (x[size_t(2 * k)] + a0 + (k % 2 ? -an : an));
}

void dfst(int n, double* a, double* /*t*/, int* ip, double* w) {
    if (n < 2) return;
    page_memory::Vector<double>& x = scratch(0);
    x.assign(size_t(2 * n), 0.0);
    for (int j = 1; j < n; ++j) x[size_t(j)] = a[j], x[size_t(2 * n - j)] = -a[j];
    real_transform_2n(n, x.data(), ip, w);
    for (int k = 1; k < n; ++k) a[k] = 0.5 * x[size_t(2 * k + 1)];
}

void ddct2d(int n1, int n2, int isgn, double** a, double* /*t*/, int* ip, double* w) {
    if (n1 < 1 || n2 < 1) return;
    prepare_tables(std::max(n1, n2), ip, w);
    for (int r = 0; r < n1; ++r) ddct(n2, isgn, a[r], ip, w);
    columns(n1, n2, a, [&](double* col) { ddct(n1, isgn, col, ip, w); });
}

void ddst2d(int n1, int n2, int isgn, double** a, double* /*t*/, int* ip, double* w) {
    if (n1 < 1 || n2 < 1) return;
    prepare_tables(std::max(n1, n2), ip, w);
    for (int r = 0; r < n1; ++r) ddst(n2, isgn, a[r], ip, w);
    columns(n1, n2, a, [&](double* col) { ddst(n1, isgn, col, ip, w); });
}

}  // namespace fft2d
