#include "recognition/descriptor_tile.h"

#include "recognition/template_matching.h"
#include "zeva.h"

namespace zeva {
namespace {

constexpr int kLength = ZEVA_TEMPLATE_DESCRIPTOR_LENGTH;

// Columns interleaved by value index: packed[i * W + lane] = column lane's
// value i, so one vector load gives value i of W columns.
template <int W>
void PackColumns(const float* const* columns, int first, int count, float* packed) {
    for (int i = 0; i < kLength; ++i)
        for (int lane = 0; lane < W; ++lane) packed[i * W + lane] = lane < count ? columns[first + lane][i] : 0.0f;
}

template <int W>
struct VectorOf;
template <>
struct VectorOf<4> {
    typedef float type __attribute__((vector_size(16)));
};
template <>
struct VectorOf<8> {
    typedef float type __attribute__((vector_size(32)));
};

// One tile with vectors of W lanes, one column per lane. Multiplies and
// adds stay separate operations (the build never fuses them), so each lane
// rounds exactly as the scalar sum does. Inlined into each path, where the
// path's instruction set compiles it.
template <int W>
[[gnu::always_inline]] inline void TileBody(const float* const* rows, int nRows, const float* const* columns,
                                            int nColumns, float* out, size_t outStride) {
    typedef typename VectorOf<W>::type Vec;
    alignas(32) float packed[kLength * W];
    for (int c0 = 0; c0 < nColumns; c0 += W) {
        const int count = nColumns - c0 < W ? nColumns - c0 : W;
        PackColumns<W>(columns, c0, count, packed);
        const Vec* b = reinterpret_cast<const Vec*>(packed);
        for (int r0 = 0; r0 < nRows; r0 += 4) {
            const int nr = nRows - r0 < 4 ? nRows - r0 : 4;
            // Four rows run as four independent chains to hide the adds' latency.
            const float* a0 = rows[r0];
            const float* a1 = rows[r0 + (nr > 1 ? 1 : 0)];
            const float* a2 = rows[r0 + (nr > 2 ? 2 : 0)];
            const float* a3 = rows[r0 + (nr > 3 ? 3 : 0)];
            Vec s[4] = {};
            for (int i = 0; i < kLength; ++i) {
                s[0] = s[0] + a0[i] * b[i];
                s[1] = s[1] + a1[i] * b[i];
                s[2] = s[2] + a2[i] * b[i];
                s[3] = s[3] + a3[i] * b[i];
            }
            for (int r = 0; r < nr; ++r)
                for (int lane = 0; lane < count; ++lane) out[size_t(r0 + r) * outStride + c0 + lane] = s[r][lane];
        }
    }
}

}  // namespace

void DescriptorDotTileReference(const float* const* rows, int nRows, const float* const* columns, int nColumns,
                                float* out, size_t outStride) {
    for (int r = 0; r < nRows; ++r)
        for (int c = 0; c < nColumns; ++c) out[size_t(r) * outStride + c] = DescriptorDot(rows[r], columns[c]);
}

void DescriptorDotTileSse2(const float* const* rows, int nRows, const float* const* columns, int nColumns, float* out,
                           size_t outStride) {
    TileBody<4>(rows, nRows, columns, nColumns, out, outStride);
}

__attribute__((target("avx"))) void DescriptorDotTileAvx(const float* const* rows, int nRows,
                                                         const float* const* columns, int nColumns, float* out,
                                                         size_t outStride) {
    TileBody<8>(rows, nRows, columns, nColumns, out, outStride);
}

bool ProcessorHasAvx() {
    static const bool yes = __builtin_cpu_supports("avx");
    return yes;
}

void DescriptorDotTile(const float* const* rows, int nRows, const float* const* columns, int nColumns, float* out,
                       size_t outStride) {
    if (ProcessorHasAvx())
        DescriptorDotTileAvx(rows, nRows, columns, nColumns, out, outStride);
    else
        DescriptorDotTileSse2(rows, nRows, columns, nColumns, out, outStride);
}

}  // namespace zeva
