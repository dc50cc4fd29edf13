// Layout of the intermediate spectrum: the W/2 complex column frequencies
// (frequency 0 holding the real transforms of frequencies 0 and W/2 as
// rdft packs them) in groups of kLanes; group g is one block of H points,
// point i holding row i of the group's kLanes columns. The forward row
// pass takes its rows in bit-reversed order, so that it fills the blocks
// in the order the column transforms want them.
#include "primitives/fft_packed.h"

#include <vector>

#include "pool/page_memory.h"
#include "pool/thread_store.h"
#include "primitives/fft_block.h"

namespace fft2d {
namespace detail {
namespace {

double* spectrum_scratch(size_t doubles) {
    static zeva::ThreadLocal<page_memory::Vector<double>> mine;
    page_memory::Vector<double>& s = mine.get();
    if (s.size() < doubles) s.resize(doubles);
    return s.data();
}

// The forward transform of the real columns 0 and W/2, which the column
// pass ran as one complex column, split apart (and joined for the inverse):
// point k of block 0, lane 0.
void split_real_columns(double* block0, int H, bool forward) {
    for (int k = 1; k < H - k; ++k) {
        double* pk = block0 + int64_t(k) * kPoint;
        double* pj = block0 + int64_t(H - k) * kPoint;
        const double xk0 = pk[0], xk1 = pk[kLanes], xj0 = pj[0], xj1 = pj[kLanes];
        if (forward) {
            pk[0] = 0.5 * (xk0 + xj0), pk[kLanes] = 0.5 * (xk1 - xj1);
            pj[0] = 0.5 * (xk0 - xj0), pj[kLanes] = 0.5 * (xk1 + xj1);
        } else {
            pk[0] = xk0 + xj0, pk[kLanes] = xk1 + xj1;
            pj[0] = xk0 - xj0, pj[kLanes] = xj1 - xk1;
        }
    }
}

ZEVA_INLINE_BODY void forward_body(float* data, int H, int W) {
    const Tables& rowT = tables(W / 2);
    const Tables& colT = tables(H);
    const int M = W / 2, groups = (M + kLanes - 1) / kLanes;
    const int64_t blockLen = int64_t(H) * kPoint;
    double* spec = spectrum_scratch(size_t(groups) * size_t(blockLen));
    double* b = block_scratch(M < kLanes ? kLanes : M);
    // Rows: position p of every block receives row rev[p].
    for (int p0 = 0; p0 < H; p0 += kLanes) {
        const int used = std::min(kLanes, H - p0);
        const float* rows[kLanes];
        for (int l = 0; l < kLanes; ++l) rows[l] = data + int64_t(colT.rev[size_t(p0 + (l < used ? l : 0))]) * W;
        if (M >= 2) {
            // Two values of the four rows at a time, transposed into lanes.
            for (int j = 0; j < M; j += 2) {
                Floats v[4];
                for (int l = 0; l < kLanes; ++l) v[l] = *reinterpret_cast<const Floats*>(rows[l] + 2 * j);
                transpose4(v);  // re j, im j, re j+1, im j+1 of every row
                double* d0 = b + int64_t(rowT.rev[size_t(j)]) * kPoint;
                double* d1 = b + int64_t(rowT.rev[size_t(j + 1)]) * kPoint;
                re(d0, 0) = __builtin_convertvector(v[0], Lanes), im(d0, 0) = __builtin_convertvector(v[1], Lanes);
                re(d1, 0) = __builtin_convertvector(v[2], Lanes), im(d1, 0) = __builtin_convertvector(v[3], Lanes);
            }
        } else {
            for (int l = 0; l < kLanes; ++l) b[l] = double(rows[l][0]), b[kLanes + l] = double(rows[l][1]);
        }
        block_fft<1>(b, rowT);
        split_forward(b, rowT);
        for (int k = M; k < groups * kLanes; ++k) re(b, k) = Lanes{}, im(b, k) = Lanes{};
        // A tile of kLanes rows by kLanes frequencies, transposed.
        for (int g = 0; g < groups; ++g) {
            double* o = spec + g * blockLen + int64_t(p0) * kPoint;
            double* s = b + int64_t(g) * kLanes * kPoint;
            Lanes r[kLanes], i[kLanes];
            for (int f = 0; f < kLanes; ++f) r[f] = re(s, f), i[f] = im(s, f);
            transpose4(r);
            transpose4(i);
            for (int l = 0; l < used; ++l) re(o, l) = r[l], im(o, l) = i[l];
        }
    }
    for (int g = 0; g < groups; ++g)
        if (H > 1) block_fft<1>(spec + g * blockLen, colT);
    split_real_columns(spec, H, true);
    // The packed layout: (Re, -Im) of frequency (r, k) at P[r][2k - 1],
    // P[r][2k] for 0 < k < W/2 (the package's imaginary parts belong to the
    // positive exponent); columns 0 and W-1 from the split real columns.
    for (int r = 0; r < H; ++r) {
        float* __restrict P = data + int64_t(r) * W;
        for (int k = 1; k < std::min(M, kLanes); ++k) {
            const double* s = spec + int64_t(r) * kPoint + k;
            P[2 * k - 1] = float(s[0]);
            P[2 * k] = -float(s[kLanes]);
        }
        for (int g = 1; g < groups; ++g) {  // eight floats from P[8g - 1]
            double* s = spec + g * blockLen + int64_t(r) * kPoint;
            const Floats fr = __builtin_convertvector(re(s, 0), Floats),
                         fi = -__builtin_convertvector(im(s, 0), Floats);
            Floats* out = reinterpret_cast<Floats*>(P + 8 * g - 1);
            out[0] = ZEVA_SHUFFLE4(fr, fi, FloatIndex, 0, 4, 1, 5);
            out[1] = ZEVA_SHUFFLE4(fr, fi, FloatIndex, 2, 6, 3, 7);
        }
    }
    auto a0 = [&](int r) { return spec[int64_t(r) * kPoint]; };           // a[r][0]
    auto a1 = [&](int r) { return spec[int64_t(r) * kPoint + kLanes]; };  // a[r][1]
    data[0] = float(a0(0));
    data[W - 1] = float(a1(0));
    for (int r = 1; r < H; ++r) {
        float* P = data + int64_t(r) * W;
        if (r % 2 == 1) {
            P[0] = float(a0((r + 1) / 2));
            P[W - 1] = float(a1(H - (r + 1) / 2));
        } else {
            P[0] = -float(a1(r / 2));
            P[W - 1] = float(a0(H - r / 2));
        }
    }
}

ZEVA_INLINE_BODY void inverse_body(float* data, int H, int W, float scale) {
    const Tables& rowT = tables(W / 2);
    const Tables& colT = tables(H);
    const int M = W / 2, groups = (M + kLanes - 1) / kLanes;
    const int64_t blockLen = int64_t(H) * kPoint;
    double* spec = spectrum_scratch(size_t(groups) * size_t(blockLen));
    double* b = block_scratch(std::max(M, groups * kLanes));
    // Unpacking, the exact reverse of the forward packing.
    for (int r = 0; r < H; ++r) {
        const float* __restrict P = data + int64_t(r) * W;
        for (int k = 1; k < std::min(M, kLanes); ++k) {
            double* s = spec + int64_t(r) * kPoint + k;
            s[0] = P[2 * k - 1];
            s[kLanes] = -double(P[2 * k]);
        }
        for (int g = 1; g < groups; ++g) {  // eight floats from P[8g - 1]
            double* s = spec + g * blockLen + int64_t(r) * kPoint;
            const Floats* in = reinterpret_cast<const Floats*>(P + 8 * g - 1);
            re(s, 0) = __builtin_convertvector(ZEVA_SHUFFLE4(in[0], in[1], FloatIndex, 0, 2, 4, 6), Lanes);
            im(s, 0) = -__builtin_convertvector(ZEVA_SHUFFLE4(in[0], in[1], FloatIndex, 1, 3, 5, 7), Lanes);
        }
        for (int k = M; k < groups * kLanes; ++k) {
            double* s = spec + (k / kLanes) * blockLen + int64_t(r) * kPoint + k % kLanes;
            s[0] = s[kLanes] = 0;
        }
    }
    auto a0 = [&](int r) -> double& { return spec[int64_t(r) * kPoint]; };
    auto a1 = [&](int r) -> double& { return spec[int64_t(r) * kPoint + kLanes]; };
    a0(0) = data[0];
    a1(0) = data[W - 1];
    for (int r = 1; r < H; ++r) {
        const float* P = data + int64_t(r) * W;
        if (r % 2 == 1) {
            a0((r + 1) / 2) = P[0];
            a1(H - (r + 1) / 2) = P[W - 1];
        } else {
            a1(r / 2) = -double(P[0]);
            a0(H - r / 2) = P[W - 1];
        }
    }
    split_real_columns(spec, H, false);
    for (int g = 0; g < groups; ++g)
        if (H > 1) {
            bit_reverse(spec + g * blockLen, colT);
            block_fft<-1>(spec + g * blockLen, colT);
        }
    // Rows in natural order: a tile back into a block of kLanes rows.
    for (int r0 = 0; r0 < H; r0 += kLanes) {
        const int used = std::min(kLanes, H - r0);
        for (int g = 0; g < groups; ++g) {
            double* s = spec + g * blockLen + int64_t(r0) * kPoint;
            double* o = b + int64_t(g) * kLanes * kPoint;
            Lanes rr[kLanes], ii[kLanes];
            for (int l = 0; l < kLanes; ++l) rr[l] = re(s, l < used ? l : 0), ii[l] = im(s, l < used ? l : 0);
            transpose4(rr);
            transpose4(ii);
            for (int f = 0; f < kLanes; ++f) re(o, f) = rr[f], im(o, f) = ii[f];
        }
        split_inverse(b, rowT);
        bit_reverse(b, rowT);
        block_fft<-1>(b, rowT);
        if (M >= 2) {
            // Two values of the four rows at a time, each rounded to float
            // and then scaled, transposed back into the rows.
            for (int j = 0; j < M; j += 2) {
                Floats v[4] = {__builtin_convertvector(re(b, j), Floats) * scale,
                               __builtin_convertvector(im(b, j), Floats) * scale,
                               __builtin_convertvector(re(b, j + 1), Floats) * scale,
                               __builtin_convertvector(im(b, j + 1), Floats) * scale};
                transpose4(v);
                for (int l = 0; l < used; ++l) *reinterpret_cast<Floats*>(data + int64_t(r0 + l) * W + 2 * j) = v[l];
            }
        } else {
            for (int l = 0; l < used; ++l) {
                float* out = data + int64_t(r0 + l) * W;
                out[0] = float(b[l]) * scale;
                out[1] = float(b[kLanes + l]) * scale;
            }
        }
    }
}

ZEVA_TARGET_AVX2 void forward_avx2(float* data, int H, int W) { forward_body(data, H, W); }
ZEVA_TARGET_AVX2 void inverse_avx2(float* data, int H, int W, float scale) { inverse_body(data, H, W, scale); }

}  // namespace

void packed_forward(float* data, int H, int W) {
    if (primitives::have_avx2())
        forward_avx2(data, H, W);
    else
        forward_body(data, H, W);
}

void packed_inverse(float* data, int H, int W, float scale) {
    if (primitives::have_avx2())
        inverse_avx2(data, H, W, scale);
    else
        inverse_body(data, H, W, scale);
}

}  // namespace detail
}  // namespace fft2d
