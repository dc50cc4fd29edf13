/*
 * Checks the fft2d routines and the packed-spectrum layer over them against naive transforms
 * summed in long double. The package tests run complex, real, two-dimensional, cosine and sine
 * transforms with heap work arrays of the minimum sizes, check each output layout element by
 * element, and check that each inverse returns the input times a known factor. The layer tests fix
 * the packed layout, the exponent's sign and the refused sizes, then check that MulPack gives
 * circular convolution, that one FFTbuf serves several threads at once, and that the portable and
 * vector paths agree bit for bit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "imaging/cpu_features.h"
#include "primitives/fft2d.h"
#include "zeva.hpp"

namespace {

using cld = std::complex<long double>;
const long double kPi = 3.141592653589793238462643383279502884L;

// Naive DFT with exponent sign `sign`.
std::vector<cld> dft(const std::vector<cld>& x, int sign) {
    // Computes y[k] as the sum of x[j] times e^(sign*2*pi*i*j*k/n); roots are tabulated once and
    // indexed by j*k mod n, kept in jk by adding k each step, so no angle passes one turn; for n
    // 4, k 3, jk runs 0, 3, 2, 1.
    const size_t n = x.size();
    std::vector<cld> y(n), root(n);
    for (size_t k = 0; k < n; ++k) root[k] = std::polar(1.0L, sign * 2 * kPi * k / n);
    for (size_t k = 0; k < n; ++k) {
        cld s = 0;
        for (size_t j = 0, jk = 0; j < n; ++j, jk = (jk + k) % n) s += x[j] * root[jk];
        y[k] = s;
    }
    return y;
}

// Exactly the published minimum work sizes, on the heap so that the
// sanitizer sees any access past them.
struct Work {
    std::vector<int> ip;
    std::vector<double> w;
    // w gets at least one element so that data() points at storage even when n/2 is 0.
    Work(size_t ipLen, size_t wLen) : ip(ipLen, 0), w(wLen > 0 ? wLen : 1) {}
};

TEST(FftPackage, ComplexTransformMatchesNaive) {
    std::mt19937 rng(43);
    std::normal_distribution<double> g;
    for (int n = 2; n <= 1024; n *= 2)  // n complex points
        for (int isgn : {1, -1}) {
            // For n complex points, ip holds 2 + sqrt(n) ints and w n/2 doubles.
            Work work(size_t(2 + std::sqrt(double(n))), size_t(n / 2));
            std::vector<double> a(static_cast<size_t>(2 * n));
            std::vector<cld> x(static_cast<size_t>(n));
            for (int j = 0; j < n; ++j) {
                a[size_t(2 * j)] = g(rng), a[size_t(2 * j + 1)] = g(rng);
                x[size_t(j)] = cld(a[size_t(2 * j)], a[size_t(2 * j + 1)]);
            }
            // cdft takes the count of doubles, 2n, with real and imaginary parts interleaved, and
            // transforms in place with exponent sign isgn.
            fft2d::cdft(2 * n, isgn, a.data(), work.ip.data(), work.w.data());
            const std::vector<cld> y = dft(x, isgn);
            for (int k = 0; k < n; ++k) {
                // Rounding error grows with length, so the tolerance scales with n.
                ASSERT_NEAR(a[size_t(2 * k)], double(y[size_t(k)].real()), 1e-9 * n) << n;
                ASSERT_NEAR(a[size_t(2 * k + 1)], double(y[size_t(k)].imag()), 1e-9 * n) << n;
            }
        }
}

TEST(FftPackage, RealTransformMatchesNaiveAndInverts) {
    std::mt19937 rng(47);
    std::normal_distribution<double> g;
    for (int n = 2; n <= 1024; n *= 2) {
        // The real transform of n points needs only 2 + sqrt(n/2) ints.
        Work work(size_t(2 + std::sqrt(n / 2.0)), size_t(n / 2));
        std::vector<double> a(static_cast<size_t>(n));
        std::vector<cld> x(static_cast<size_t>(n));
        for (int j = 0; j < n; ++j) x[size_t(j)] = a[size_t(j)] = g(rng);
        const std::vector<double> orig = a;
        fft2d::rdft(n, 1, a.data(), work.ip.data(), work.w.data());
        const std::vector<cld> y = dft(x, 1);
        // Packed real output: a[0] holds the k=0 term and a[1] the k=n/2 term, both real for real
        // input, then Re and Im of term k sit at a[2k], a[2k+1].
        ASSERT_NEAR(a[0], double(y[0].real()), 1e-9 * n);
        ASSERT_NEAR(a[1], double(y[size_t(n / 2)].real()), 1e-9 * n);
        for (int k = 1; k < n / 2; ++k) {
            ASSERT_NEAR(a[size_t(2 * k)], double(y[size_t(k)].real()), 1e-9 * n) << n;
            ASSERT_NEAR(a[size_t(2 * k + 1)], double(y[size_t(k)].imag()), 1e-9 * n) << n;
        }
        fft2d::rdft(n, -1, a.data(), work.ip.data(), work.w.data());
        // The inverse returns the input times n/2, hence the factor 2/n.
        for (int j = 0; j < n; ++j) ASSERT_NEAR(a[size_t(j)] * 2 / n, orig[size_t(j)], 1e-12 * n);
    }
}

// rdft2d against a separable naive transform, every power-of-two shape up
// to 128 x 128; then rdft2dsort and back, and the inverse.
TEST(FftPackage, TwoDimensionalRealTransform) {
    std::mt19937 rng(53);
    std::normal_distribution<double> g;
    for (int n1 = 2; n1 <= 128; n1 *= 2)
        for (int n2 = 2; n2 <= 128; n2 *= 2) {
            // ip grows with max(n1, n2/2) and w with max(n1/2, n2/4) + n2/4.
            const int big = std::max(n1, n2 / 2);
            Work work(size_t(2 + std::sqrt(double(big))), size_t(std::max(n1 / 2, n2 / 4) + n2 / 4));
            // t is scratch of 8*n1 doubles handed to rdft2d.
            std::vector<double> t(static_cast<size_t>(8 * n1));
            // Each row has two extra doubles, which rdft2dsort uses for the n2/2 column.
            std::vector<std::vector<double>> rows(static_cast<size_t>(n1), std::vector<double>(size_t(n2 + 2)));
            std::vector<double*> a(static_cast<size_t>(n1));
            std::vector<std::vector<cld>> X(static_cast<size_t>(n1), std::vector<cld>(size_t(n2)));
            for (int r = 0; r < n1; ++r) {
                a[size_t(r)] = rows[size_t(r)].data();
                for (int c = 0; c < n2; ++c) X[size_t(r)][size_t(c)] = rows[size_t(r)][size_t(c)] = g(rng);
            }
            const auto orig = rows;
            fft2d::rdft2d(n1, n2, 1, a.data(), t.data(), work.ip.data(), work.w.data());
            // Positive exponent along both axes.
            for (auto& row : X) row = dft(row, 1);
            for (int c = 0; c < n2; ++c) {
                std::vector<cld> col(static_cast<size_t>(n1));
                for (int r = 0; r < n1; ++r) col[size_t(r)] = X[size_t(r)][size_t(c)];
                col = dft(col, 1);
                for (int r = 0; r < n1; ++r) X[size_t(r)][size_t(c)] = col[size_t(r)];
            }
            const double tol = 1e-9 * n1 * n2;
            auto R = [&](int k1, int k2) { return double(X[size_t(k1)][size_t(k2)].real()); };
            auto I = [&](int k1, int k2) { return double(X[size_t(k1)][size_t(k2)].imag()); };
            // For 0 < k2 < n2/2 every row k1 holds X(k1,k2) as Re, Im at slots 2k2, 2k2+1.
            for (int k1 = 0; k1 < n1; ++k1)
                for (int k2 = 1; k2 < n2 / 2; ++k2) {
                    ASSERT_NEAR(a[size_t(k1)][size_t(2 * k2)], R(k1, k2), tol);
                    ASSERT_NEAR(a[size_t(k1)][size_t(2 * k2 + 1)], I(k1, k2), tol);
                }
            // Columns 0 and n2/2 share slots 0 and 1: for 0 < k1 < n1/2, row k1 holds X(k1,0) and
            // row n1-k1 holds Re X(k1,n2/2) in slot 1 and minus its Im in slot 0; for n1 4, row 1
            // has X(1,0) and row 3 has X(1,n2/2).
            for (int k1 = 1; k1 < n1 / 2; ++k1) {
                ASSERT_NEAR(a[size_t(k1)][0], R(k1, 0), tol);
                ASSERT_NEAR(a[size_t(k1)][1], I(k1, 0), tol);
                ASSERT_NEAR(a[size_t(n1 - k1)][1], R(k1, n2 / 2), tol);
                ASSERT_NEAR(a[size_t(n1 - k1)][0], -I(k1, n2 / 2), tol);
            }
            // The four real corner terms fill slots 0 and 1 of rows 0 and n1/2.
            ASSERT_NEAR(a[0][0], R(0, 0), tol);
            ASSERT_NEAR(a[0][1], R(0, n2 / 2), tol);
            ASSERT_NEAR(a[size_t(n1 / 2)][0], R(n1 / 2, 0), tol);
            ASSERT_NEAR(a[size_t(n1 / 2)][1], R(n1 / 2, n2 / 2), tol);

            const auto packed = rows;
            // Sorting forward unpacks so every row k1 holds X(k1,0) in slots 0, 1 and X(k1,n2/2)
            // in slots n2, n2+1.
            fft2d::rdft2dsort(n1, n2, 1, a.data());
            for (int k1 = 0; k1 < n1; ++k1) {
                ASSERT_NEAR(a[size_t(k1)][0], R(k1, 0), tol);
                ASSERT_NEAR(a[size_t(k1)][1], I(k1, 0), tol);
                ASSERT_NEAR(a[size_t(k1)][size_t(n2)], R(k1, n2 / 2), tol);
                ASSERT_NEAR(a[size_t(k1)][size_t(n2 + 1)], I(k1, n2 / 2), tol);
            }
            // Sorting back only moves values, so the packed layout must return bit for bit.
            fft2d::rdft2dsort(n1, n2, -1, a.data());
            for (int r = 0; r < n1; ++r)
                for (int c = 0; c < n2; ++c) ASSERT_EQ(rows[size_t(r)][size_t(c)], packed[size_t(r)][size_t(c)]);

            // With t null, the inverse returns the input times n1*n2/2.
            fft2d::rdft2d(n1, n2, -1, a.data(), nullptr, work.ip.data(), work.w.data());
            for (int r = 0; r < n1; ++r)
                for (int c = 0; c < n2; ++c)
                    ASSERT_NEAR(rows[size_t(r)][size_t(c)] * 2 / (n1 * n2), orig[size_t(r)][size_t(c)], 1e-12 * n1 * n2);
        }
}

TEST(FftPackage, TwoDimensionalComplexTransform) {
    std::mt19937 rng(59);
    std::normal_distribution<double> g;
    // n1 of 1 covers a single row.
    for (int n1 : {1, 2, 8, 32})
        for (int n2 : {2, 4, 16, 64}) {  // doubles a row
            const int big = std::max(n1, n2 / 2);
            // w gets one more element than in the real 2-D case.
            Work work(size_t(2 + std::sqrt(double(big))), size_t(std::max(n1 / 2, n2 / 4) + n2 / 4 + 1));
            std::vector<double> t(static_cast<size_t>(8 * n1)), data(static_cast<size_t>(n1 * n2));
            std::vector<double*> a(static_cast<size_t>(n1));
            // Rows point into one contiguous block, n2 doubles apart.
            for (int r = 0; r < n1; ++r) a[size_t(r)] = data.data() + r * n2;
            for (double& v : data) v = g(rng);
            const std::vector<double> orig = data;
            // Each row holds n2/2 complex values interleaved; the reference takes row DFTs then
            // column DFTs, both with sign -1.
            fft2d::cdft2d(n1, n2, -1, a.data(), t.data(), work.ip.data(), work.w.data());
            std::vector<std::vector<cld>> X(static_cast<size_t>(n1), std::vector<cld>(size_t(n2 / 2)));
            for (int r = 0; r < n1; ++r) {
                for (int c = 0; c < n2 / 2; ++c) X[size_t(r)][size_t(c)] = cld(orig[size_t(r * n2 + 2 * c)], orig[size_t(r * n2 + 2 * c + 1)]);
                X[size_t(r)] = dft(X[size_t(r)], -1);
            }
            for (int c = 0; c < n2 / 2; ++c) {
                std::vector<cld> col(static_cast<size_t>(n1));
                for (int r = 0; r < n1; ++r) col[size_t(r)] = X[size_t(r)][size_t(c)];
                col = dft(col, -1);
                for (int r = 0; r < n1; ++r) {
                    ASSERT_NEAR(a[size_t(r)][size_t(2 * c)], double(col[size_t(r)].real()), 1e-9 * n1 * n2);
                    ASSERT_NEAR(a[size_t(r)][size_t(2 * c + 1)], double(col[size_t(r)].imag()), 1e-9 * n1 * n2);
                }
            }
        }
}


// The cosine and sine transforms against their sums, and their inverses.
TEST(FftPackage, CosineAndSineTransforms) {
    std::mt19937 rng(97);
    std::normal_distribution<double> g;
    for (int n = 2; n <= 1024; n *= 2) {
        std::vector<double> x(static_cast<size_t>(n + 1));
        for (double& v : x) v = g(rng);
        const double tol = 1e-10 * n;
        // run copies the first count values of x, applies transform, and compares each result with
        // expected(k), skipping any k whose expected value is NaN.
        auto run = [&](auto transform, auto expected, int count, const char* name) {
            Work work(size_t(2 + std::sqrt(n / 2.0)), size_t(n * 5 / 4));
            std::vector<double> a(x.begin(), x.begin() + count + (count == n + 1 ? 0 : 0));
            a.resize(static_cast<size_t>(count));
            transform(a.data(), work);
            for (int k = 0; k < count; ++k) {
                const long double want = expected(k);
                if (std::isnan(double(want))) continue;
                ASSERT_NEAR(a[size_t(k)], double(want), tol) << name << " n " << n << " k " << k;
            }
        };
        // cos and sin of pi m / (2n), from a table over one turn.
        std::vector<long double> ct(static_cast<size_t>(4 * n)), st(static_cast<size_t>(4 * n));
        for (int m = 0; m < 4 * n; ++m) ct[size_t(m)] = std::cos(kPi * m / (2 * n)), st[size_t(m)] = std::sin(kPi * m / (2 * n));
        // cos(pi m/(2n)) repeats every 4n in m, so the tables are read at m mod 4n with exact
        // integer products; for n 2, m 9 reads entry 1.
        auto cq = [&](long m) { return ct[size_t(m % (4 * n))]; };
        auto sq = [&](long m) { return st[size_t(m % (4 * n))]; };
        // Forward cosine transform: sum of x_j cos(pi (2j+1) k / (2n)).
        run([&](double* a, Work& w) { fft2d::ddct(n, -1, a, w.ip.data(), w.w.data()); },
            [&](int k) { long double s = 0; for (int j = 0; j < n; ++j) s += x[size_t(j)] * cq(long(2 * j + 1) * k); return s; }, n, "dct");
        run([&](double* a, Work& w) { fft2d::ddct(n, 1, a, w.ip.data(), w.w.data()); },
            [&](int k) { long double s = 0; for (int j = 0; j < n; ++j) s += x[size_t(j)] * cq(long(j) * (2 * k + 1)); return s; }, n, "idct");
        // In the forward sine transform slot 0 holds the k = n term, hence kk.
        run([&](double* a, Work& w) { fft2d::ddst(n, -1, a, w.ip.data(), w.w.data()); },
            [&](int k) { const int kk = k == 0 ? n : k; long double s = 0; for (int j = 0; j < n; ++j) s += x[size_t(j)] * sq(long(2 * j + 1) * kk); return s; }, n, "dst");
        // For the inverse sine transform x[0] stands in for the j = n input.
        run([&](double* a, Work& w) { fft2d::ddst(n, 1, a, w.ip.data(), w.w.data()); },
            [&](int k) { long double s = 0; for (int j = 1; j <= n; ++j) s += (j == n ? x[0] : x[size_t(j)]) * sq(long(j) * (2 * k + 1)); return s; }, n, "idst");
        {
            std::vector<double> t(static_cast<size_t>(n / 2 + 1));
            // dfct takes n+1 points and t of n/2+1 doubles and gives the sum over j = 0..n of x_j
            // cos(pi j k / n).
            run([&](double* a, Work& w) { fft2d::dfct(n, a, t.data(), w.ip.data(), w.w.data()); },
                [&](int k) { long double s = 0; for (int j = 0; j <= n; ++j) s += x[size_t(j)] * cq(2L * j * k); return s; }, n + 1, "dfct");
            run([&](double* a, Work& w) { fft2d::dfst(n, a, t.data(), w.ip.data(), w.w.data()); },
                [&](int k) { if (k == 0 || k == n) return std::numeric_limits<long double>::quiet_NaN();
                             long double s = 0; for (int j = 1; j < n; ++j) s += x[size_t(j)] * sq(2L * j * k); return s; }, n + 1, "dfst");
        }
        // The documented inverses.
        Work work(size_t(2 + std::sqrt(n / 2.0)), size_t(n * 5 / 4));
        for (auto tr : {fft2d::ddct, fft2d::ddst}) {
            std::vector<double> a(x.begin(), x.begin() + n);
            tr(n, -1, a.data(), work.ip.data(), work.w.data());
            // Halving the first element before the inverse makes the round trip return the input
            // times n/2, for cosine and sine alike.
            a[0] *= 0.5;
            tr(n, 1, a.data(), work.ip.data(), work.w.data());
            for (int j = 0; j < n; ++j) ASSERT_NEAR(a[size_t(j)] * 2 / n, x[size_t(j)], 1e-12 * n);
        }
    }
    // Two dimensions: rows then columns.
    for (auto [n1, n2] : {std::pair<int, int>{4, 8}, {16, 2}, {32, 32}}) {
        Work work(size_t(2 + std::sqrt(std::max(n1, n2) / 2.0)), size_t(std::max(n1, n2) * 3 / 2));
        std::vector<std::vector<double>> rows(size_t(n1), std::vector<double>(static_cast<size_t>(n2)));
        std::vector<double*> a(static_cast<size_t>(n1));
        for (int r = 0; r < n1; ++r) {
            a[size_t(r)] = rows[size_t(r)].data();
            for (double& v : rows[size_t(r)]) v = g(rng);
        }
        const auto orig = rows;
        fft2d::ddct2d(n1, n2, -1, a.data(), nullptr, work.ip.data(), work.w.data());
        // Every third index is checked against the full double sum, each term costing n1*n2
        // products.
        for (int k1 = 0; k1 < n1; k1 += 3)
            for (int k2 = 0; k2 < n2; k2 += 3) {
                long double s = 0;
                for (int j1 = 0; j1 < n1; ++j1)
                    for (int j2 = 0; j2 < n2; ++j2)
                        s += orig[size_t(j1)][size_t(j2)] * std::cos(kPi * (j1 + 0.5L) * k1 / n1) * std::cos(kPi * (j2 + 0.5L) * k2 / n2);
                ASSERT_NEAR(rows[size_t(k1)][size_t(k2)], double(s), 1e-9);
            }
        fft2d::ddst2d(n1, n2, 1, a.data(), nullptr, work.ip.data(), work.w.data());  // runs, stays finite
        for (auto& row : rows)
            for (double v : row) ASSERT_TRUE(std::isfinite(v));
    }
}

// ---- the packed layer

struct Spectrum {
    // Images and packed spectra alike: H rows of W floats, row-major.
    int W, H;
    std::vector<float> p;
    Spectrum(int w, int h) : W(w), H(h), p(size_t(w) * h) {}
    float& at(int r, int c) { return p[size_t(r) * W + c]; }
};

// A failed allocation is recorded with EXPECT, not fatal, and the deleter hands FFTFree the
// pointer's address.
std::unique_ptr<FFTbuf, void (*)(FFTbuf*)> make_fft(int W, int H) {
    FFTbuf* b = nullptr;
    EXPECT_EQ(FFTInitAlloc(W, H, &b), 0);
    return {b, [](FFTbuf* p) { FFTFree(&p); }};
}

// The packed layout read from a naive negative-exponent 2-D DFT.
Spectrum naive_packed(const Spectrum& img) {
    // Builds the layer's packed layout from the naive spectrum; the corners (0,0), (0,W-1),
    // (H-1,0), (H-1,W-1) take the real X at (0,0), (0,W/2), (H/2,0), (H/2,W/2).
    const int W = img.W, H = img.H;
    std::vector<std::vector<cld>> X(static_cast<size_t>(H), std::vector<cld>(size_t(W)));
    for (int r = 0; r < H; ++r) {
        for (int c = 0; c < W; ++c) X[size_t(r)][size_t(c)] = img.p[size_t(r) * W + c];
        X[size_t(r)] = dft(X[size_t(r)], -1);
    }
    for (int c = 0; c < W; ++c) {
        std::vector<cld> col(static_cast<size_t>(H));
        for (int r = 0; r < H; ++r) col[size_t(r)] = X[size_t(r)][size_t(c)];
        col = dft(col, -1);
        for (int r = 0; r < H; ++r) X[size_t(r)][size_t(c)] = col[size_t(r)];
    }
    Spectrum P(W, H);
    auto x = [&](int k1, int k2) { return X[size_t(k1)][size_t(k2)]; };
    P.at(0, 0) = float(x(0, 0).real());
    P.at(0, W - 1) = float(x(0, W / 2).real());
    P.at(H - 1, 0) = float(x(H / 2, 0).real());
    P.at(H - 1, W - 1) = float(x(H / 2, W / 2).real());
    // Columns 0 and W-1 carry columns 0 and W/2 of X down the rows: rows 2m-1, 2m hold Re, Im for
    // 0 < m < H/2; for H 8, rows 1 to 6 hold m 1 to 3.
    for (int m = 1; m < H / 2; ++m) {
        P.at(2 * m - 1, 0) = float(x(m, 0).real()), P.at(2 * m, 0) = float(x(m, 0).imag());
        P.at(2 * m - 1, W - 1) = float(x(m, W / 2).real()), P.at(2 * m, W - 1) = float(x(m, W / 2).imag());
    }
    // Every other column pair 2n-1, 2n holds Re, Im of X(r,n) for each row and 0 < n < W/2.
    for (int r = 0; r < H; ++r)
        for (int n = 1; n < W / 2; ++n) P.at(r, 2 * n - 1) = float(x(r, n).real()), P.at(r, 2 * n) = float(x(r, n).imag());
    return P;
}

TEST(FftLayer, MatchesNaivePackedSpectrumAndInverts) {
    std::mt19937 rng(61);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int W = 2; W <= 128; W *= 2)
        for (int H = 2; H <= 128; H *= 2) {
            Spectrum img(W, H);
            for (float& v : img.p) v = u(rng);
            const Spectrum want = naive_packed(img);
            auto fft = make_fft(W, H);
            Spectrum s = img;
            // The forward call passes 12345 as its second argument and must still match the naive
            // spectrum.
            ASSERT_EQ(FFTFwd_RToPack(s.p.data(), 12345, fft.get()), 0);
            // Float tolerance scales with sqrt(W*H).
            for (size_t i = 0; i < s.p.size(); ++i) ASSERT_NEAR(s.p[i], want.p[i], 1e-4 * std::sqrt(double(W * H))) << W << "x" << H << " " << i;
            ASSERT_EQ(FFTInv_PackToR(s.p.data(), 0, fft.get()), 0);
            // The inverse is compared with the image unscaled, so its result already carries the
            // 1/(W*H) factor.
            for (size_t i = 0; i < s.p.size(); ++i) ASSERT_NEAR(s.p[i], img.p[i], 1e-5);
        }
}

TEST(FftLayer, ConstantsImpulsesAndSign) {
    for (int W : {2, 4, 16})
        for (int H : {2, 8}) {
            auto fft = make_fft(W, H);
            Spectrum s(W, H);
            std::fill(s.p.begin(), s.p.end(), 3.0f);
            FFTFwd_RToPack(s.p.data(), 0, fft.get());
            // A constant 3 gives 3*W*H at the origin and zero everywhere else.
            EXPECT_NEAR(s.at(0, 0), 3.0f * W * H, 1e-3);
            for (size_t i = 1; i < s.p.size(); ++i) EXPECT_NEAR(s.p[i], 0, 1e-4);

            Spectrum d(W, H);
            d.at(0, 0) = 1;
            FFTFwd_RToPack(d.p.data(), 0, fft.get());
            for (int r = 0; r < H; ++r)
                for (int c = 0; c < W; ++c) {
                    const bool edge = c == 0 || c == W - 1;
                    // A unit impulse at the origin makes every X equal to 1, so real slots read 1
                    // and imaginary slots 0; real slots are rows 0, H-1 and odd rows in the edge
                    // columns and odd columns elsewhere; for W 4, column 1 is Re and column 2 Im.
                    const bool real = edge ? (r == 0 || r == H - 1 || r % 2 == 1) : (c % 2 == 1);
                    EXPECT_NEAR(d.at(r, c), real ? 1.0f : 0.0f, 1e-6) << r << "," << c;
                }
            if (W >= 4) {
                Spectrum e(W, H);
                e.at(0, 1) = 1;
                FFTFwd_RToPack(e.p.data(), 0, fft.get());
                // An impulse at column 1 gives X(0,1) = e^(-2 pi i / W), so a negative imaginary
                // part shows the forward exponent is negative.
                EXPECT_NEAR(e.at(0, 2), -std::sin(2 * M_PI / W), 1e-6);
                EXPECT_LT(e.at(0, 2), 0.0f);
            }
        }
    // b starts non-null so that clearing it to nullptr on refusal shows.
    FFTbuf* b = reinterpret_cast<FFTbuf*>(1);
    // 3x4, 4x6, width 1, width 0, width -4 and 2^20 by 2^20 each return -3.
    for (auto size : {std::pair<int, int>{3, 4}, {4, 6}, {1, 4}, {0, 8}, {-4, 8}, {1 << 20, 1 << 20}}) {
        EXPECT_EQ(FFTInitAlloc(size.first, size.second, &b), -3);
        EXPECT_EQ(b, nullptr);
    }
    // A null out pointer is refused too.
    EXPECT_EQ(FFTInitAlloc(4, 4, nullptr), -3);
}

TEST(FftLayer, MulPackIsCircularConvolution) {
    std::mt19937 rng(67);
    std::uniform_real_distribution<float> u(-1, 1);
    for (auto [W, H] : {std::pair<int, int>{2, 2}, {2, 8}, {8, 2}, {16, 8}, {32, 32}}) {
        auto fft = make_fft(W, H);
        Spectrum a(W, H), b(W, H), conv(W, H);
        for (float& v : a.p) v = u(rng);
        for (float& v : b.p) v = u(rng);
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W; ++c) {
                double s = 0;
                for (int i = 0; i < H; ++i)
                    for (int j = 0; j < W; ++j) s += double(a.at(i, j)) * b.at((r - i + H) % H, (c - j + W) % W);
                conv.at(r, c) = float(s);
            }
        FFTFwd_RToPack(a.p.data(), 0, fft.get());
        FFTFwd_RToPack(b.p.data(), 0, fft.get());
        Spectrum prod(W, H), alias = a, inplace = b;
        // alias writes into its first source and MulPackI into its second argument; all three
        // products must match bit for bit.
        ASSERT_EQ(MulPack(a.p.data(), b.p.data(), prod.p.data(), W, H), 0);
        ASSERT_EQ(MulPack(alias.p.data(), b.p.data(), alias.p.data(), W, H), 0);  // dst is a source
        ASSERT_EQ(MulPackI(a.p.data(), inplace.p.data(), W, H), 0);
        EXPECT_EQ(alias.p, prod.p);
        EXPECT_EQ(inplace.p, prod.p);
        // The inverse of the product gives the convolution with no extra scaling.
        FFTInv_PackToR(prod.p.data(), 0, fft.get());
        for (size_t i = 0; i < prod.p.size(); ++i) ASSERT_NEAR(prod.p[i], conv.p[i], 1e-4) << W << "x" << H;
    }
    // The product with the spectrum of a unit impulse gives the image back.
    auto fft = make_fft(16, 16);
    Spectrum img(16, 16), delta(16, 16);
    for (float& v : img.p) v = u(rng);
    const Spectrum orig = img;
    // The impulse's spectrum is all ones, so the product leaves img's spectrum unchanged.
    delta.at(0, 0) = 1;
    FFTFwd_RToPack(img.p.data(), 0, fft.get());
    FFTFwd_RToPack(delta.p.data(), 0, fft.get());
    MulPackI(delta.p.data(), img.p.data(), 16, 16);
    FFTInv_PackToR(img.p.data(), 0, fft.get());
    for (size_t i = 0; i < img.p.size(); ++i) ASSERT_NEAR(img.p[i], orig.p[i], 1e-5);
}

// Transforms on one FFTbuf from several threads at once give the results
// of one thread (run under ThreadSanitizer too).
TEST(FftLayer, ConcurrentTransformsOnOneState) {
    constexpr int kThreads = 8, W = 64, H = 32;
    auto fft = make_fft(W, H);
    std::vector<Spectrum> images(kThreads, Spectrum(W, H)), want;
    std::mt19937 rng(71);
    std::uniform_real_distribution<float> u(-1, 1);
    for (auto& im : images)
        for (float& v : im.p) v = u(rng);
    // Reference spectra come from a fresh FFTbuf per image, one at a time on this thread.
    for (const auto& im : images) {
        Spectrum s = im;
        FFTbuf* b = nullptr;
        FFTInitAlloc(W, H, &b);
        FFTFwd_RToPack(s.p.data(), 0, b);
        FFTFree(&b);
        want.push_back(s);
    }
    std::vector<std::thread> threads;
    std::vector<Spectrum> got = images, back = images;
    // Each thread runs forward and inverse 20 times on the shared fft and writes only its own
    // slots of got and back.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int rep = 0; rep < 20; ++rep) {
                Spectrum s = images[size_t(t)];
                FFTFwd_RToPack(s.p.data(), 0, fft.get());
                got[size_t(t)] = s;
                FFTInv_PackToR(s.p.data(), 0, fft.get());
                back[size_t(t)] = s;
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        // Forward results must equal the single-thread ones exactly.
        EXPECT_EQ(got[size_t(t)].p, want[size_t(t)].p);
        for (size_t i = 0; i < back[size_t(t)].p.size(); ++i) ASSERT_NEAR(back[size_t(t)].p[i], images[size_t(t)].p[i], 1e-5);
    }
}

// The portable forms of the batched passes give the same numbers as the
// AVX2 forms, for the packed layer and for the package's 2-D routines.
TEST(FftLayer, PortablePathsMatch) {
    std::mt19937 rng(73);
    std::uniform_real_distribution<float> u(-1, 1);
    for (const std::pair<int, int>& size : {std::pair<int, int>{2, 2}, {4, 32}, {64, 8}, {128, 128}}) {
        const int W = size.first, H = size.second;  // named variables: the lambda below captures them
        Spectrum img(W, H);
        for (float& v : img.p) v = u(rng);
        auto fft = make_fft(W, H);
        // run returns the layer's forward and inverse results and the package's rdft2d followed by
        // cdft2d on the same image, all under the given feature limit.
        auto run = [&](unsigned features) {
            cpu::ScopedFeatureLimit limit(features);
            Spectrum s = img;
            FFTFwd_RToPack(s.p.data(), 0, fft.get());
            Spectrum back = s;
            FFTInv_PackToR(back.p.data(), 0, fft.get());
            std::vector<double> rows(size_t(W) * H);
            std::vector<double*> a(static_cast<size_t>(H));
            // Rows here are W doubles with no extra slots.
            for (int r = 0; r < H; ++r) a[size_t(r)] = rows.data() + size_t(r) * W;
            std::copy(img.p.begin(), img.p.end(), rows.begin());
            std::vector<int> ip(size_t(2 + std::sqrt(double(std::max(H, W / 2)))));
            std::vector<double> w(size_t(std::max(H / 2, W / 4) + W / 4));
            fft2d::rdft2d(H, W, 1, a.data(), nullptr, ip.data(), w.data());
            fft2d::cdft2d(H, W, -1, a.data(), nullptr, ip.data(), w.data());
            return std::make_tuple(s.p, back.p, rows);
        };
        // Limits of 0 and ~0u must give tuples equal value for value.
        EXPECT_EQ(run(0), run(~0u)) << W << "x" << H;
    }
}

}  // namespace
