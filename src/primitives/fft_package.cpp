// The FFT package: radix-2 complex transforms, the real transform built on
// a complex one of half the length, and the two-dimensional forms. Column
// transforms of the 2-D routines run on whole rows at once (each butterfly
// combines two rows), in column blocks that stay in cache.
#include "primitives/fft2d.h"

#include <algorithm>
#include <cmath>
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
    thread_local std::vector<double> tw;
    const int L = table_span(ip);
    tw.resize(size_t(N > 2 ? N : 2));
    for (int k = 0; k < N / 2; ++k) cos_sin(k * (L / N), L, w, tw[size_t(2 * k)], tw[size_t(2 * k + 1)]);
    return tw.data();
}

// In-place complex DFT of M points (interleaved re, im) with the sign of the
// exponent; tw holds e^{+2 pi i k / N}, N a multiple of M.
void complex_fft(double* a, int M, int sign, const double* tw, int N) {
    for (int i = 0, j = 0; i < M; ++i) {
        if (i < j) {
            std::swap(a[2 * i], a[2 * j]);
            std::swap(a[2 * i + 1], a[2 * j + 1]);
        }
        int m = M >> 1;
        while (m >= 1 && j >= m) j -= m, m >>= 1;
        j += m;
    }
    for (int len = 2; len <= M; len <<= 1) {
        const int half = len / 2, stride = N / len;
        for (int j = 0; j < half; ++j) {
            const double c = tw[2 * j * stride], s = sign * tw[2 * j * stride + 1];
            for (int i = j; i < M; i += len) {
                double* p = a + 2 * i;
                double* q = a + 2 * (i + half);
                const double tr = q[0] * c - q[1] * s, ti = q[0] * s + q[1] * c;
                q[0] = p[0] - tr, q[1] = p[1] - ti;
                p[0] += tr, p[1] += ti;
            }
        }
    }
}

// The real transform of n values through a complex one of n / 2 points;
// tw holds e^{+2 pi i k / N} with N a multiple of n.
void real_fft(double* a, int n, int isgn, const double* tw, int N) {
    const int M = n / 2, stride = N / n;
    if (isgn >= 0) {
        complex_fft(a, M, 1, tw, N);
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
    complex_fft(a, M, -1, tw, N);
}

// Complex DFT along the columns: point r of the transform is row r, each
// row holding `width` doubles of interleaved complex values.
void column_fft(double** a, int n1, int width, int sign, const double* tw, int N, double* t, int tLen) {
    for (int i = 0, j = 0; i < n1; ++i) {
        if (i < j)
            for (int off = 0; off < width; off += tLen) {
                const size_t len = size_t(std::min(tLen, width - off)) * sizeof(double);
                std::memcpy(t, a[i] + off, len);
                std::memcpy(a[i] + off, a[j] + off, len);
                std::memcpy(a[j] + off, t, len);
            }
        int m = n1 >> 1;
        while (m >= 1 && j >= m) j -= m, m >>= 1;
        j += m;
    }
    // Column blocks of about 256 KiB keep every stage in cache.
    const int block = std::max(16, std::min(width, (32768 / std::max(1, n1)) & ~1));
    for (int c0 = 0; c0 < width; c0 += block) {
        const int c1 = std::min(width, c0 + block);
        for (int len = 2; len <= n1; len <<= 1) {
            const int half = len / 2, stride = N / len;
            for (int j = 0; j < half; ++j) {
                const double c = tw[2 * j * stride], s = sign * tw[2 * j * stride + 1];
                for (int i = j; i < n1; i += len) {
                    double* __restrict p = a[i];
                    double* __restrict q = a[i + half];
                    for (int x = c0; x < c1; x += 2) {
                        const double tr = q[x] * c - q[x + 1] * s, ti = q[x] * s + q[x + 1] * c;
                        q[x] = p[x] - tr, q[x + 1] = p[x + 1] - ti;
                        p[x] += tr, p[x + 1] += ti;
                    }
                }
            }
        }
    }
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

struct WorkArea {
    std::vector<double> own;
    double* t;
    int len;
    WorkArea(double* given, int n1) : t(given), len(8 * n1) {
        if (!t) {
            own.resize(size_t(len));
            t = own.data();
        }
    }
};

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
    complex_fft(a, M, isgn >= 0 ? 1 : -1, expand(M, ip, w), M);
}

void rdft(int n, int isgn, double* a, int* ip, double* w) {
    if (n < 2) return;
    prepare_tables(n, ip, w);
    real_fft(a, n, isgn, expand(n, ip, w), n);
}

void cdft2d(int n1, int n2, int isgn, double** a, double* t, int* ip, double* w) {
    if (n1 < 1 || n2 < 2) return;
    const int N = std::max(n1, n2 / 2);
    prepare_tables(N, ip, w);
    const double* tw = expand(std::max(2, N), ip, w);
    const int sign = isgn >= 0 ? 1 : -1;
    for (int r = 0; r < n1; ++r) complex_fft(a[r], n2 / 2, sign, tw, std::max(2, N));
    WorkArea work(t, n1);
    if (n1 > 1) column_fft(a, n1, n2, sign, tw, std::max(2, N), work.t, work.len);
}

void rdft2d(int n1, int n2, int isgn, double** a, double* t, int* ip, double* w) {
    if (n1 < 1 || n2 < 2) return;
    const int N = std::max(n1, n2);
    prepare_tables(N, ip, w);
    const double* tw = expand(std::max(2, N), ip, w);
    WorkArea work(t, n1);
    if (isgn >= 0) {
        for (int r = 0; r < n1; ++r) real_fft(a[r], n2, 1, tw, std::max(2, N));
        if (n1 > 1) column_fft(a, n1, n2, 1, tw, std::max(2, N), work.t, work.len);
        split_real_columns(n1, 1, a);
        return;
    }
    split_real_columns(n1, -1, a);
    if (n1 > 1) column_fft(a, n1, n2, -1, tw, std::max(2, N), work.t, work.len);
    for (int r = 0; r < n1; ++r) real_fft(a[r], n2, -1, tw, std::max(2, N));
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

}  // namespace fft2d
