// Power-of-two FFTs in double precision with the calling conventions of the
// published fft2d package (Ooura's): in place, `ip` a small integer work
// area whose element 0 the caller sets to 0 before the first use, `w` the
// cosine table the routines build there and reuse, isgn choosing the sign of
// the exponent, no normalisation. The routines live in a namespace of their
// own so that another copy of the package in the same process (TensorFlow
// Lite brings one) cannot clash with them.
//
// Sizes (n a power of two, counted in doubles as the package counts them):
//   cdft(n, ...)      n/2 complex values (re, im); ip >= 2 ints, w >= n/8 + 1
//   rdft(n, ...)      n real values;               ip >= 2 ints, w >= n/4
//   cdft2d / rdft2d   rows n1, n2 doubles a row;   t >= 8 * n1 (may be null:
//                     then the routine allocates its own), ip >= 2 ints,
//                     w >= max(n1, n2) / 4
//   ddct, ddst        n values;                    ip >= 2 ints, w >= n / 4
//   dfct, dfst        n + 1 values;                ip >= 2 ints, w >= n / 2
//   ddct2d, ddst2d    rows n1 of n2 values;        ip >= 2 ints, w >= max(n1, n2) / 4
// The published minimums (ip >= 2 + sqrt(n/4), w >= n/2 for cdft and rdft,
// w >= max(n1/2, n2/4) + n2/4 for the 2-D routines) are all at least these.
//
// Output of rdft (isgn 1): a[2k] = R[k], a[2k+1] = I[k] for 0 < k < n/2,
// a[0] = R[0], a[1] = R[n/2], with R + iI = sum a[j] exp(+2 pi i j k / n).
// rdft with isgn -1 takes that layout back to n/2 times the data. rdft2d
// applies the same convention on both axes (see the layer in fft_layer.cpp).
#pragma once

namespace fft2d {

void cdft(int n, int isgn, double* a, int* ip, double* w);
void rdft(int n, int isgn, double* a, int* ip, double* w);
void cdft2d(int n1, int n2, int isgn, double** a, double* t, int* ip, double* w);
void rdft2d(int n1, int n2, int isgn, double** a, double* t, int* ip, double* w);
// C[k] = sum_j a[j] cos(pi (j + 1/2) k / n) (isgn -1, the DCT) or
// sum_j a[j] cos(pi j (k + 1/2) / n) (isgn 1, the unscaled inverse): the
// inverse of ddct(n, -1) is a[0] *= 0.5, ddct(n, 1), a[j] *= 2 / n.
void ddct(int n, int isgn, double* a, int* ip, double* w);
// S[k] = sum_j a[j] sin(pi (j + 1/2) k / n), 0 < k <= n, S[n] stored in a[0]
// (isgn -1), or sum_{j=1..n} A[j] sin(pi j (k + 1/2) / n) with A[n] = a[0]
// (isgn 1); the inverse of ddst(n, -1) is a[0] *= 0.5, ddst(n, 1), a[j] *= 2 / n.
void ddst(int n, int isgn, double* a, int* ip, double* w);
// C[k] = sum_{j=0..n} a[j] cos(pi j k / n), 0 <= k <= n (n + 1 values); t unused.
void dfct(int n, double* a, double* t, int* ip, double* w);
// S[k] = sum_{j=1..n-1} a[j] sin(pi j k / n), 0 < k < n; t unused.
void dfst(int n, double* a, double* t, int* ip, double* w);
// ddct and ddst along the rows (n2 values) and the columns (n1 values).
void ddct2d(int n1, int n2, int isgn, double** a, double* t, int* ip, double* w);
void ddst2d(int n1, int n2, int isgn, double** a, double* t, int* ip, double* w);
// Reorders rdft2d's output into rows of n2 + 2 values holding
// (R, I) for every column frequency 0..n2/2 (isgn 1), and back (isgn -1).
void rdft2dsort(int n1, int n2, int isgn, double** a);

// Builds the cosine table for transforms up to length n (angles 2 pi k / n)
// unless the one already in w covers it. The routines above call it; call it
// beforehand to make later transforms read-only on ip and w, so that they
// can share one table from several threads.
void prepare_tables(int n, int* ip, double* w);

}  // namespace fft2d
