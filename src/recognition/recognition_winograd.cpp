#include "recognition/recognition_winograd.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <emmintrin.h>

#include "pool/never_destroyed.h"
#include "pool/page_memory.h"
#include "pool/parallel_for.h"
#include "pool/resettable_once.h"
#include "pool/thread_store.h"
#include "recognition/recognition_kernels.h"
#include "recognition/recognition_weights.h"

namespace recognition_winograd {
namespace {

namespace rk = recognition_kernels;

constexpr int kTiles = 64;        // output tiles per task, a multiple of kBlockRunAlign
constexpr int kMaxTileRow = 128;  // tiles in a row of the map at most

int round_up(int v, int a) { return (v + a - 1) / a * a; }

// Products and output pixels of one task: kept per thread (tens of
// kilobytes, too much for the stacks of some hosts' threads). Nothing the
// task calls runs another task on the same thread while it is in use.
float* work_area(size_t floats) {
    static zeva::ThreadLocal<page_memory::Vector<float>> mine;
    page_memory::Vector<float>& area = mine.get();
    if (area.size() < floats) area.resize(floats);
    return area.data();
}

// U = G g G^T for one 3 x 3 kernel g, G = [1 0 0; 1/2 1/2 1/2; 1/2 -1/2 1/2; 0 0 1].
void transform_kernel(const float* g, float* u) {
    float t[4][3];
    for (int j = 0; j < 3; ++j) {
        t[0][j] = g[j];
        t[1][j] = 0.5f * (g[j] + g[3 + j] + g[6 + j]);
        t[2][j] = 0.5f * (g[j] - g[3 + j] + g[6 + j]);
        t[3][j] = g[6 + j];
    }
    for (int i = 0; i < 4; ++i) {
        u[i * 4 + 0] = t[i][0];
        u[i * 4 + 1] = 0.5f * (t[i][0] + t[i][1] + t[i][2]);
        u[i * 4 + 2] = 0.5f * (t[i][0] - t[i][1] + t[i][2]);
        u[i * 4 + 3] = t[i][2];
    }
}

// Output channel o's transformed kernels into the blocked kernel's order:
// U[xi][group][c][slot], the slot of o in its group of eight as
// pack_block_weights places it.
struct WeightTask : mt_Task {
    const CNN_Weights& layer;
    int ways;
    float* out;
    WeightTask(const CNN_Weights& l, int w, float* o) : layer(l), ways(w), out(o) {}
    void run(int o) override {
        const int C = layer.depth_in, groups = layer.count_out / 8, mapped = layer.count_out / ways;
        const int perGroup = 8 / ways, k = o / mapped, g = (o % mapped) / perGroup, q = (o % mapped) % perGroup;
        const int slot = q * ways + k;
        for (int c = 0; c < C; ++c) {
            float u[16];
            transform_kernel(layer.weights + (size_t(o) * C + c) * 9, u);
            for (int xi = 0; xi < 16; ++xi) out[((size_t(xi) * groups + g) * C + c) * 8 + slot] = u[xi];
        }
    }
};

// V = B^T d B for the 4 x 4 input tile of every output tile, B^T = [1 0 -1 0;
// 0 1 1 0; 0 -1 1 0; 0 1 0 -1]: V[xi][c][tile], tiles padded with zeros.
struct InputTask : mt_Task {
    const float* in;
    ptrdiff_t plane;
    int W, H, depth, tilesPadded;
    float* out;
    InputTask(const float* i, ptrdiff_t p, int w, int h, int d, int tp, float* o)
        : in(i), plane(p), W(w), H(h), depth(d), tilesPadded(tp), out(o) {}
    void run(int c) override {
        const int Wp = W + 2, tw = W / 2, th = H / 2;
        const ptrdiff_t xiStride = ptrdiff_t(depth) * tilesPadded;
        float* o = out + ptrdiff_t(c) * tilesPadded;
        const float* p = in + c * plane;
        // Columns first (B^T d for every column of a band of four rows, split
        // into even and odd columns), then each tile's row step as
        // contiguous runs over the tiles of the band.
        float even[4][kMaxTileRow + 1], odd[4][kMaxTileRow + 1];
        for (int ty = 0; ty < th; ++ty) {
            const float* r0 = p + ptrdiff_t(2 * ty) * Wp;
            const float* r1 = r0 + Wp;
            const float* r2 = r1 + Wp;
            const float* r3 = r2 + Wp;
            for (int x = 0; x <= tw; ++x)
                for (int h = 0; h < 2; ++h) {
                    const int col = 2 * x + h;
                    float(&d)[4][kMaxTileRow + 1] = h ? odd : even;
                    d[0][x] = r0[col] - r2[col];
                    d[1][x] = r1[col] + r2[col];
                    d[2][x] = r2[col] - r1[col];
                    d[3][x] = r1[col] - r3[col];
                }
            for (int i = 0; i < 4; ++i) {
                const float* __restrict e = even[i];
                const float* __restrict od = odd[i];
                float* __restrict o0 = o + (i * 4 + 0) * xiStride + ty * tw;
                float* __restrict o1 = o + (i * 4 + 1) * xiStride + ty * tw;
                float* __restrict o2 = o + (i * 4 + 2) * xiStride + ty * tw;
                float* __restrict o3 = o + (i * 4 + 3) * xiStride + ty * tw;
                for (int t = 0; t < tw; ++t) {
                    o0[t] = e[t] - e[t + 1];
                    o1[t] = od[t] + e[t + 1];
                    o2[t] = e[t + 1] - od[t];
                    o3[t] = od[t] - od[t + 1];
                }
            }
        }
        for (int xi = 0; xi < 16; ++xi) std::fill(o + xi * xiStride + tw * th, o + xi * xiStride + tilesPadded, 0.f);
    }
};

// Tile t's Side x Side pixels (pixel e at y[e * ld]) into its place in
// a map of rows `row` floats apart, or their 2 x 2 maxima with `pool`.
template <int Side>
void place_tile(const float* y, int ld, int t, int tw, int row, bool pool, float* plane) {
    if (pool) {
        float* o = plane + ptrdiff_t(Side / 2 * (t / tw)) * row + Side / 2 * (t % tw);
        for (int a = 0; a < Side / 2; ++a)
            for (int b = 0; b < Side / 2; ++b) {
                const int e = 2 * a * Side + 2 * b;
                o[a * row + b] = std::max(std::max(y[e * ld], y[(e + 1) * ld]),
                                          std::max(y[(e + Side) * ld], y[(e + Side + 1) * ld]));
            }
        return;
    }
    float* o = plane + ptrdiff_t(Side * (t / tw)) * row + Side * (t % tw);
    for (int a = 0; a < Side; ++a)
        for (int b = 0; b < Side; ++b) o[a * row + b] = y[(a * Side + b) * ld];
}

// std::max(a, b) lane by lane: b only where a < b (so the same zero's sign).
inline __m128 max_of(__m128 a, __m128 b) { return _mm_max_ps(b, a); }

// A 4 x 4 pixel block of four lanes (pixel e in r[e]): the 2 x 2 maxima,
// transposed so that out[k] holds lane k's [p00 p01 p10 p11].
inline void pooled_quads(const __m128 r[16], __m128 out[4]) {
    __m128 p00 = max_of(max_of(r[0], r[1]), max_of(r[4], r[5]));
    __m128 p01 = max_of(max_of(r[2], r[3]), max_of(r[6], r[7]));
    __m128 p10 = max_of(max_of(r[8], r[9]), max_of(r[12], r[13]));
    __m128 p11 = max_of(max_of(r[10], r[11]), max_of(r[14], r[15]));
    _MM_TRANSPOSE4_PS(p00, p01, p10, p11);
    out[0] = p00, out[1] = p01, out[2] = p10, out[3] = p11;
}

// Pixel row a of the same block, transposed: out[k] is lane k's row.
inline void row_quads(const __m128 r[16], int a, __m128 out[4]) {
    __m128 c0 = r[4 * a], c1 = r[4 * a + 1], c2 = r[4 * a + 2], c3 = r[4 * a + 3];
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    out[0] = c0, out[1] = c1, out[2] = c2, out[3] = c3;
}

// The same for 4 x 4 tiles, four tiles at a time while whole groups of four
// remain (a transpose turns four tiles' pixel rows into rows of the map);
// returns the first tile left.
int place_tiles4(const float* Y, int ld, int t, int end, int tw, int row, bool pool, float* plane) {
    for (; t + 4 <= end; t += 4) {
        __m128 r[16];
        for (int e = 0; e < 16; ++e) r[e] = _mm_loadu_ps(Y + e * ld + t);
        if (pool) {
            __m128 tile[4];
            pooled_quads(r, tile);
            for (int k = 0; k < 4; ++k) {
                float* o = plane + ptrdiff_t(2 * ((t + k) / tw)) * row + 2 * ((t + k) % tw);
                _mm_storel_pi(reinterpret_cast<__m64*>(o), tile[k]);
                _mm_storeh_pi(reinterpret_cast<__m64*>(o + row), tile[k]);
            }
            continue;
        }
        for (int a = 0; a < 4; ++a) {
            __m128 tile[4];
            row_quads(r, a, tile);
            for (int k = 0; k < 4; ++k)
                _mm_storeu_ps(plane + ptrdiff_t(4 * ((t + k) / tw) + a) * row + 4 * ((t + k) % tw), tile[k]);
        }
    }
    return t;
}

// A group of eight weight rows (the max-feature-map groups as in the
// blocked pass) by Tiles output tiles of Side x Side: (Side + 2)^2 matrix
// products, then Y = A^T M A (2 x 2: A^T = [1 1 1 0; 0 1 -1 -1]), biases
// and the maximum.
template <int Side, int Tiles>
struct ProductTask : mt_Task {
    static constexpr int kPoints = (Side + 2) * (Side + 2);
    const float* V;
    const float* U;
    const CNN_Weights& layer;
    int W, H, ways, tilesPadded, chunks;
    Output dst;
    ProductTask(const float* v, const float* u, const CNN_Weights& l, int w, int h, int wy, int tp, const Output& o)
        : V(v), U(u), layer(l), W(w), H(h), ways(wy), tilesPadded(tp), chunks((tp + Tiles - 1) / Tiles), dst(o) {}
    void run(int index) override {
        // The groups of one chunk of tiles run one after another, while that
        // chunk's transformed input is still in the cache.
        const int groups = layer.count_out / 8, group = index % groups, t0 = (index / groups) * Tiles;
        const int n = std::min(Tiles, tilesPadded - t0);
        const int C = layer.depth_in, O = layer.count_out, perGroup = 8 / ways, mapped = O / ways;
        float bias[8];
        for (int q = 0; q < perGroup; ++q)
            for (int k = 0; k < ways; ++k)
                bias[q * ways + k] = layer.bias ? layer.bias[group * perGroup + q + k * mapped] : 0.f;
        float* M = work_area(size_t(kPoints + Side * Side) * 8 * Tiles);  // then Y
        static const float zeros[8] = {};
        const int off = 0;
        const rk::Ops& ops = rk::ops();
        for (int xi = 0; xi < kPoints; ++xi)
            ops.block(V + ptrdiff_t(xi) * C * tilesPadded + t0, tilesPadded, C, &off, 1,
                      U + (size_t(xi) * groups + group) * C * 8, zeros, 1, M + size_t(xi) * 8 * Tiles, Tiles, n);
        float* Y = M + size_t(kPoints) * 8 * Tiles;  // [8][Side * Side][Tiles]
        if constexpr (Side == 2)
            ops.tiles_out(M, Tiles, n, ways, bias, Y);
        else
            ops.tiles_out4(M, Tiles, n, ways, bias, Y);
        const int tw = W / Side, tiles = tw * (H / Side);
        const int end = std::min(t0 + n, tiles);
        for (int q = 0; q < perGroup; ++q) {
            const float* Yq = Y + size_t(q) * Side * Side * Tiles - t0;  // pixel e of tile t at Yq[e * Tiles + t]
            float* plane = dst.data + ptrdiff_t(group * perGroup + q) * dst.plane;
            int t = t0;
            if constexpr (Side == 4) t = place_tiles4(Yq, Tiles, t0, end, tw, dst.row, dst.pool, plane);
            for (; t < end; ++t) place_tile<Side>(Yq + t, Tiles, t, tw, dst.row, dst.pool, plane);
        }
    }
};

// Tile t of four adjacent maps (pixel e of map j at y[e * ld + j]) into
// their planes (map j's at plane + j * planeStride), as place_tile does for
// each, on vectors over the four maps and a transpose.
void place_tile4_maps(const float* y, int ld, int t, int tw, int row, bool pool, float* plane, ptrdiff_t planeStride) {
    __m128 r[16];
    for (int e = 0; e < 16; ++e) r[e] = _mm_loadu_ps(y + e * ld);
    if (pool) {
        __m128 map[4];
        pooled_quads(r, map);
        const ptrdiff_t at = ptrdiff_t(2 * (t / tw)) * row + 2 * (t % tw);
        for (int j = 0; j < 4; ++j) {
            float* o = plane + j * planeStride + at;
            _mm_storel_pi(reinterpret_cast<__m64*>(o), map[j]);
            _mm_storeh_pi(reinterpret_cast<__m64*>(o + row), map[j]);
        }
        return;
    }
    for (int a = 0; a < 4; ++a) {
        __m128 map[4];
        row_quads(r, a, map);
        const ptrdiff_t at = ptrdiff_t(4 * (t / tw) + a) * row + 4 * (t % tw);
        for (int j = 0; j < 4; ++j) _mm_storeu_ps(plane + j * planeStride + at, map[j]);
    }
}

// ---- 4 x 4 output tiles from 6 x 6 input tiles (36 products per channel
// pair where the direct sum takes 144), for sides that are multiples of 4.

constexpr int kTiles4 = 32;  // output tiles per task

// U = G g G^T, G = [1/4 0 0; -1/6 -1/6 -1/6; -1/6 1/6 -1/6; 1/24 1/12 1/6;
// 1/24 -1/12 1/6; 0 0 1].
void g6(const float* g, int stride, float* t, int tstride) {  // G times a 3-vector
    const float a = g[0], b = g[stride], c = g[2 * stride];
    t[0] = a / 4.f;
    t[tstride] = -(a + b + c) / 6.f;
    t[2 * tstride] = -(a - b + c) / 6.f;
    t[3 * tstride] = a / 24.f + b / 12.f + c / 6.f;
    t[4 * tstride] = a / 24.f - b / 12.f + c / 6.f;
    t[5 * tstride] = c;
}

void transform_kernel4(const float* g, float* u) {
    float t[6][3];
    for (int j = 0; j < 3; ++j) g6(g + j, 3, &t[0][j], 3);
    for (int i = 0; i < 6; ++i) g6(t[i], 1, u + i * 6, 1);
}

struct WeightTask4 : mt_Task {
    const CNN_Weights& layer;
    int ways;
    float* out;
    WeightTask4(const CNN_Weights& l, int w, float* o) : layer(l), ways(w), out(o) {}
    void run(int o) override {
        const int C = layer.depth_in, groups = layer.count_out / 8, mapped = layer.count_out / ways;
        const int perGroup = 8 / ways, k = o / mapped, g = (o % mapped) / perGroup, q = (o % mapped) % perGroup;
        const int slot = q * ways + k;
        for (int c = 0; c < C; ++c) {
            float u[36];
            transform_kernel4(layer.weights + (size_t(o) * C + c) * 9, u);
            for (int xi = 0; xi < 36; ++xi) out[((size_t(xi) * groups + g) * C + c) * 8 + slot] = u[xi];
        }
    }
};

// B^T = [4 0 -5 0 1 0; 0 -4 -4 1 1 0; 0 4 -4 -1 1 0; 0 -2 -1 2 1 0;
// 0 2 -1 -2 1 0; 0 4 0 -5 0 1] applied to d0..d5.
template <class T>
inline void bt6(const T& d0, const T& d1, const T& d2, const T& d3, const T& d4, const T& d5, T* o) {
    o[0] = 4.f * d0 - 5.f * d2 + d4;
    o[1] = -4.f * d1 - 4.f * d2 + d3 + d4;
    o[2] = 4.f * d1 - 4.f * d2 - d3 + d4;
    o[3] = -2.f * d1 - d2 + 2.f * d3 + d4;
    o[4] = 2.f * d1 - d2 - 2.f * d3 + d4;
    o[5] = 4.f * d1 - 5.f * d3 + d5;
}

// One channel's 6 x 6 input tiles, plain scalar steps (the reference the
// vector form is tested against).
void input_tiles4_scalar(const float* p, int W, int H, ptrdiff_t xiStride, int tilesPadded, float* o) {
    const int Wp = W + 2, tw = W / 4, th = H / 4;
    float phase[6][4][kMaxTileRow + 1];
    for (int ty = 0; ty < th; ++ty) {
        const float* r = p + ptrdiff_t(4 * ty) * Wp;
        for (int x = 0; x < Wp; ++x) {
            float a[6];
            bt6(r[x], r[Wp + x], r[2 * Wp + x], r[3 * Wp + x], r[4 * Wp + x], r[5 * Wp + x], a);
            for (int i = 0; i < 6; ++i) phase[i][x % 4][x / 4] = a[i];
        }
        for (int i = 0; i < 6; ++i)
            for (int t = 0; t < tw; ++t) {
                float v[6];
                bt6(phase[i][0][t], phase[i][1][t], phase[i][2][t], phase[i][3][t], phase[i][0][t + 1],
                    phase[i][1][t + 1], v);
                for (int j = 0; j < 6; ++j) o[(i * 6 + j) * xiStride + ty * tw + t] = v[j];
            }
    }
    for (int xi = 0; xi < 36; ++xi) std::fill(o + xi * xiStride + tw * th, o + xi * xiStride + tilesPadded, 0.f);
}

// The same on SSE2 vectors with the same operations in the same order, so
// the values are identical: the column step on four adjacent columns at a
// time, a 4 x 4 transpose that splits them by column modulo 4, then the row
// step on four tiles at a time.
void input_tiles4_vector(const float* p, int W, int H, ptrdiff_t xiStride, int tilesPadded, float* o) {
    const int Wp = W + 2, tw = W / 4, th = H / 4;
    alignas(16) float phase[6][4][kMaxTileRow + 4];
    for (int ty = 0; ty < th; ++ty) {
        const float* r = p + ptrdiff_t(4 * ty) * Wp;
        int t = 0;
        for (; t + 4 <= tw; t += 4) {  // columns 4t .. 4t + 15
            __m128 a[4][6];
            for (int b = 0; b < 4; ++b) {
                const float* q = r + 4 * (t + b);
                bt6(_mm_loadu_ps(q), _mm_loadu_ps(q + Wp), _mm_loadu_ps(q + 2 * Wp), _mm_loadu_ps(q + 3 * Wp),
                    _mm_loadu_ps(q + 4 * Wp), _mm_loadu_ps(q + 5 * Wp), a[b]);
            }
            for (int i = 0; i < 6; ++i) {
                __m128 c0 = a[0][i], c1 = a[1][i], c2 = a[2][i], c3 = a[3][i];
                _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
                _mm_store_ps(&phase[i][0][t], c0);
                _mm_store_ps(&phase[i][1][t], c1);
                _mm_store_ps(&phase[i][2][t], c2);
                _mm_store_ps(&phase[i][3][t], c3);
            }
        }
        for (int x = 4 * t; x < Wp; ++x) {
            float a[6];
            bt6(r[x], r[Wp + x], r[2 * Wp + x], r[3 * Wp + x], r[4 * Wp + x], r[5 * Wp + x], a);
            for (int i = 0; i < 6; ++i) phase[i][x % 4][x / 4] = a[i];
        }
        for (int i = 0; i < 6; ++i) {
            float* dst = o + i * 6 * xiStride + ty * tw;
            int u = 0;
            for (; u + 4 <= tw; u += 4) {
                __m128 v[6];
                bt6(_mm_load_ps(&phase[i][0][u]), _mm_load_ps(&phase[i][1][u]), _mm_load_ps(&phase[i][2][u]),
                    _mm_load_ps(&phase[i][3][u]), _mm_loadu_ps(&phase[i][0][u + 1]), _mm_loadu_ps(&phase[i][1][u + 1]),
                    v);
                for (int j = 0; j < 6; ++j) _mm_storeu_ps(dst + j * xiStride + u, v[j]);
            }
            for (; u < tw; ++u) {
                float v[6];
                bt6(phase[i][0][u], phase[i][1][u], phase[i][2][u], phase[i][3][u], phase[i][0][u + 1],
                    phase[i][1][u + 1], v);
                for (int j = 0; j < 6; ++j) dst[j * xiStride + u] = v[j];
            }
        }
    }
    for (int xi = 0; xi < 36; ++xi) std::fill(o + xi * xiStride + tw * th, o + xi * xiStride + tilesPadded, 0.f);
}

struct InputTask4 : mt_Task {
    const float* in;
    ptrdiff_t plane;
    int W, H, depth, tilesPadded;
    float* out;
    InputTask4(const float* i, ptrdiff_t p, int w, int h, int d, int tp, float* o)
        : in(i), plane(p), W(w), H(h), depth(d), tilesPadded(tp), out(o) {}
    void run(int c) override {
        input_tiles4_vector(in + c * plane, W, H, ptrdiff_t(depth) * tilesPadded, tilesPadded,
                            out + ptrdiff_t(c) * tilesPadded);
    }
};

// ---- The same 4 x 4 tiles for maps of few tiles, with the output channels
// in the vector lanes instead of the tiles (no lanes of padding tiles).

constexpr int kColsMaxTiles = 36 * 4;  // 48 x 48 maps and smaller

// The output channels a ColsTask takes: a block of `block` mapped channels
// starting at r0 and, with a max-feature-map step, the channels it takes
// them from; vector v of the block holds channels first(v) .. + lanes - 1.
struct ColsBlocks {
    int ways, mapped, lanes;
    int vectors() const { return ways == 1 ? 2 : ways; }
    int block() const { return ways == 1 ? 2 * lanes : lanes; }
    int first(int b, int v) const { return ways == 1 ? b * block() + v * lanes : b * block() + v * mapped; }
};

// The weights of every block together, in the order its task reads them:
// U[block][xi][c][vector][lane].
struct WeightTaskCols : mt_Task {
    const CNN_Weights& layer;
    ColsBlocks blocks;
    float* out;
    WeightTaskCols(const CNN_Weights& l, const ColsBlocks& b, float* o) : layer(l), blocks(b), out(o) {}
    void run(int o) override {
        const int C = layer.depth_in, nvec = blocks.vectors(), ldo = nvec * blocks.lanes;
        const int r = o % blocks.mapped, k = o / blocks.mapped;  // o = r + k * mapped
        int b, v, lane;
        if (blocks.ways == 1) {
            b = o / blocks.block();
            v = o % blocks.block() / blocks.lanes;
            lane = o % blocks.lanes;
        } else {
            b = r / blocks.lanes;
            v = k;
            lane = r % blocks.lanes;
        }
        for (int c = 0; c < C; ++c) {
            float u[36];
            transform_kernel4(layer.weights + (size_t(o) * C + c) * 9, u);
            for (int xi = 0; xi < 36; ++xi)
                out[((size_t(b) * 36 + xi) * C + c) * ldo + v * blocks.lanes + lane] = u[xi];
        }
    }
};

// A block of mapped channels (one vector of them, two without a max-feature-
// map step) with every channel the max-feature-map step takes them from,
// for all tiles: the products, the output step, and the maps placed.
struct ColsTask : mt_Task {
    static constexpr int kChunk = 36;  // tiles per task at most
    const float* V;
    const float* U;  // WeightTaskCols order
    const CNN_Weights& layer;
    ColsBlocks blocks;
    int W, tiles, tilesPadded, chunks;
    Output dst;
    ColsTask(const float* v, const float* u, const CNN_Weights& l, const ColsBlocks& b, int w, int t, int tp,
             const Output& o)
        : V(v), U(u), layer(l), blocks(b), W(w), tiles(t), tilesPadded(tp), chunks((t + kChunk - 1) / kChunk), dst(o) {}
    int tasks() const { return blocks.mapped / blocks.block() * chunks; }
    void run(int index) override {
        // The chunks of one block run one after another, while its weights
        // are still in the cache.
        const int block = index / chunks, t0 = index % chunks * kChunk, nt = std::min(kChunk, tiles - t0);
        const rk::Ops& ops = rk::ops();
        const int C = layer.depth_in, nvec = blocks.vectors(), lanes = blocks.lanes, ways = blocks.ways;
        const int ldo = nvec * lanes, groups = nvec / ways, r0 = block * blocks.block();
        const ptrdiff_t xiStride = ptrdiff_t(nt) * ldo;
        float* M = work_area(size_t(xiStride) * 36 + size_t(nt) * 16 * groups * lanes + size_t(ldo));
        float* Y = M + xiStride * 36;
        float* bias = Y + ptrdiff_t(nt) * 16 * groups * lanes;
        for (int v = 0; v < nvec; ++v)
            for (int k = 0; k < lanes; ++k)
                bias[v * lanes + k] = layer.bias ? layer.bias[blocks.first(block, v) + k] : 0.f;
        const float* u = U + ptrdiff_t(block) * 36 * C * ldo;
        for (int xi = 0; xi < 36; ++xi)
            for (int v = 0; v < nvec; v += 2)
                ops.cols(V + ptrdiff_t(xi) * C * tilesPadded + t0, tilesPadded, nt,
                         u + ptrdiff_t(xi) * C * ldo + v * lanes, ldo, lanes, C, M + xi * xiStride + v * lanes, ldo);
        ops.cols_out4(M, xiStride, ldo, nt, nvec, ways, bias, Y);
        const int tw = W / 4, ld = groups * lanes;
        for (int g = 0; g < groups; ++g)
            for (int k = 0; k < lanes; k += 4) {  // engines' vectors are multiples of four floats
                float* plane = dst.data + ptrdiff_t(r0 + g * lanes + k) * dst.plane;
                for (int t = 0; t < nt; ++t)
                    place_tile4_maps(Y + ptrdiff_t(t * 16 * groups + g) * lanes + k, ld, t0 + t, tw, dst.row, dst.pool,
                                     plane, dst.plane);
            }
    }
};

bool four_by_four(int W, int H) { return W % 4 == 0 && H % 4 == 0; }

// The built-in layers' transformed weights, made at their first use and
// given back at shutdown.
struct BuiltInCache {
    zeva::ResettableOnce once[4], colsOnce[4];
    page_memory::Vector<float> u[4], cols[4];
    int colsWays[4] = {}, colsLanes[4] = {};
    int ways[4] = {};
    int tile[4] = {};
};

BuiltInCache& built_in_cache() {
    static zeva::NeverDestroyed<BuiltInCache> cache;  // a pass may run during exit
    return cache.value;
}

}  // namespace

void release_cached_weights() {
    BuiltInCache& cache = built_in_cache();
    for (int i = 0; i < 4; ++i) {
        cache.once[i].reset();
        cache.colsOnce[i].reset();
        page_memory::Vector<float>().swap(cache.u[i]);
        page_memory::Vector<float>().swap(cache.cols[i]);
    }
}

void input_tiles4(const float* in, int W, int H, ptrdiff_t xiStride, int tilesPadded, float* out, bool reference) {
    (reference ? input_tiles4_scalar : input_tiles4_vector)(in, W, H, xiStride, tilesPadded, out);
}

bool fits(int W, int H) { return W > 0 && H > 0 && W % 2 == 0 && H % 2 == 0 && W / 2 <= kMaxTileRow; }

void transform_weights(const CNN_Weights& layer, int ways, int tile, float* out) {
    if (tile == 4) {
        WeightTask4 task(layer, ways, out);
        task.execute(0, layer.count_out);
    } else {
        WeightTask task(layer, ways, out);
        task.execute(0, layer.count_out);
    }
}

const float* transformed_weights(const CNN_Weights& layer, int ways, int tile, page_memory::Vector<float>& scratch) {
    const size_t n = size_t(tile == 4 ? 36 : 16) * layer.count_out * layer.depth_in;
    if (recognition_weights_available()) {
        const RecognitionLayers& L = recognition_layers();
        const CNN_Weights* builtIn[4] = {&L.conv2, &L.conv4, &L.conv6, &L.conv7};
        BuiltInCache& cache = built_in_cache();
        for (int i = 0; i < 4; ++i)
            if (builtIn[i]->weights == layer.weights && builtIn[i]->count_out == layer.count_out &&
                builtIn[i]->depth_in == layer.depth_in) {
                // On this thread alone: a pool loop here could, while it
                // waits, take up another pass that reaches this same once.
                cache.once[i].call([&] {
                    cache.u[i].resize(n);
                    cache.ways[i] = ways;
                    cache.tile[i] = tile;
                    if (tile == 4) {
                        WeightTask4 serial(layer, ways, cache.u[i].data());
                        for (int o = 0; o < layer.count_out; ++o) serial.run(o);
                    } else {
                        WeightTask serial(layer, ways, cache.u[i].data());
                        for (int o = 0; o < layer.count_out; ++o) serial.run(o);
                    }
                });
                if (cache.ways[i] == ways && cache.tile[i] == tile) return cache.u[i].data();
            }
    }
    if (scratch.size() < n) scratch.resize(n);
    transform_weights(layer, ways, tile, scratch.data());
    return scratch.data();
}

// The weights of a layer for ColsTask: cached for the built-in layers,
// else computed into `scratch`.
const float* cols_weights(const CNN_Weights& layer, const ColsBlocks& blocks, page_memory::Vector<float>& scratch) {
    const size_t n = size_t(36) * layer.count_out * layer.depth_in;
    if (recognition_weights_available()) {
        const RecognitionLayers& L = recognition_layers();
        const CNN_Weights* builtIn[4] = {&L.conv2, &L.conv4, &L.conv6, &L.conv7};
        BuiltInCache& cache = built_in_cache();
        for (int i = 0; i < 4; ++i)
            if (builtIn[i]->weights == layer.weights && builtIn[i]->count_out == layer.count_out &&
                builtIn[i]->depth_in == layer.depth_in) {
                cache.colsOnce[i].call([&] {  // serially, as in transformed_weights
                    cache.cols[i].resize(n);
                    cache.colsWays[i] = blocks.ways;
                    cache.colsLanes[i] = blocks.lanes;
                    WeightTaskCols serial(layer, blocks, cache.cols[i].data());
                    for (int o = 0; o < layer.count_out; ++o) serial.run(o);
                });
                if (cache.colsWays[i] == blocks.ways && cache.colsLanes[i] == blocks.lanes) return cache.cols[i].data();
            }
    }
    if (scratch.size() < n) scratch.resize(n);
    WeightTaskCols task(layer, blocks, scratch.data());
    task.execute(0, layer.count_out);
    return scratch.data();
}

void convolve(const float* in, ptrdiff_t plane, int W, int H, const CNN_Weights& layer, int ways, const Output& out,
              Buffers& buffers) {
    const int tile = four_by_four(W, H) ? 4 : 2;
    const int tiles = (W / tile) * (H / tile), tilesPadded = round_up(tiles, rk::kBlockRunAlign);
    const ColsBlocks blocks{ways, layer.count_out / std::max(ways, 1), rk::ops().width};
    if (tile == 4 && tiles <= kColsMaxTiles && (ways == 1 || ways == 2 || ways == 4) &&
        blocks.mapped % blocks.block() == 0 && buffers.by_channel) {
        const float* U = cols_weights(layer, blocks, buffers.weights);
        const size_t need = size_t(36) * layer.depth_in * tilesPadded;
        if (buffers.input.size() < need) buffers.input.resize(need);
        InputTask4 input(in, plane, W, H, layer.depth_in, tilesPadded, buffers.input.data());
        input.execute(0, layer.depth_in);
        ColsTask product(buffers.input.data(), U, layer, blocks, W, tiles, tilesPadded, out);
        product.execute(0, product.tasks());
        return;
    }
    const float* U = transformed_weights(layer, ways, tile, buffers.weights);
    const size_t need = size_t(tile == 4 ? 36 : 16) * layer.depth_in * tilesPadded;
    if (buffers.input.size() < need) buffers.input.resize(need);
    if (tile == 4) {
        InputTask4 input(in, plane, W, H, layer.depth_in, tilesPadded, buffers.input.data());
        input.execute(0, layer.depth_in);
        ProductTask<4, kTiles4> product(buffers.input.data(), U, layer, W, H, ways, tilesPadded, out);
        product.execute(0, (layer.count_out / 8) * product.chunks);
        return;
    }
    InputTask input(in, plane, W, H, layer.depth_in, tilesPadded, buffers.input.data());
    input.execute(0, layer.depth_in);
    ProductTask<2, kTiles> product(buffers.input.data(), U, layer, W, H, ways, tilesPadded, out);
    product.execute(0, (layer.count_out / 8) * product.chunks);
}

void convolve(const float* in, ptrdiff_t plane, int W, int H, const CNN_Weights& layer, int ways, float* out,
              Buffers& buffers) {
    convolve(in, plane, W, H, layer, ways, Output{out, ptrdiff_t(W) * H, W, false}, buffers);
}

}  // namespace recognition_winograd
