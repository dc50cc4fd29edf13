#include "recognition/recognition_winograd.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "frame/parallel_for.h"
#include "recognition/recognition_kernels.h"
#include "recognition/recognition_weights.h"

namespace recognition_winograd {
namespace {

namespace rk = recognition_kernels;

constexpr int kTiles = 64;        // output tiles per task, a multiple of kBlockRunAlign
constexpr int kMaxTileRow = 128;  // tiles in a row of the map at most

int round_up(int v, int a) { return (v + a - 1) / a * a; }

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
        for (int xi = 0; xi < 16; ++xi)
            std::fill(o + xi * xiStride + tw * th, o + xi * xiStride + tilesPadded, 0.f);
    }
};

// A group of eight weight rows (the max-feature-map groups as in the
// blocked pass) by kTiles tiles: sixteen matrix products, then Y = A^T M A,
// A^T = [1 1 1 0; 0 1 -1 -1], biases and the maximum.
struct ProductTask : mt_Task {
    const float* V;
    const float* U;
    const CNN_Weights& layer;
    int W, H, ways, tilesPadded, chunks;
    float* out;
    ProductTask(const float* v, const float* u, const CNN_Weights& l, int w, int h, int wy, int tp, float* o)
        : V(v), U(u), layer(l), W(w), H(h), ways(wy), tilesPadded(tp), chunks((tp + kTiles - 1) / kTiles), out(o) {}
    void run(int index) override {
        const int group = index / chunks, t0 = (index % chunks) * kTiles, n = std::min(kTiles, tilesPadded - t0);
        const int C = layer.depth_in, O = layer.count_out, perGroup = 8 / ways, mapped = O / ways;
        float bias[8];
        for (int q = 0; q < perGroup; ++q)
            for (int k = 0; k < ways; ++k)
                bias[q * ways + k] = layer.bias ? layer.bias[group * perGroup + q + k * mapped] : 0.f;
        alignas(64) float M[16][8][kTiles];
        static const float zeros[8] = {};
        const int off = 0, groups = O / 8;
        const rk::Ops& ops = rk::ops();
        for (int xi = 0; xi < 16; ++xi)
            ops.block(V + ptrdiff_t(xi) * C * tilesPadded + t0, tilesPadded, C, &off, 1,
                      U + (size_t(xi) * groups + group) * C * 8, zeros, 1, &M[xi][0][0], kTiles, n);
        alignas(64) float Y[8][4][kTiles];
        ops.tiles_out(&M[0][0][0], kTiles, n, ways, bias, &Y[0][0][0]);
        const int tw = W / 2, tiles = tw * (H / 2);
        const ptrdiff_t planeOut = ptrdiff_t(W) * H;
        const int end = std::min(t0 + n, tiles);
        for (int q = 0; q < perGroup; ++q) {
            float* plane = out + ptrdiff_t(group * perGroup + q) * planeOut;
            for (int t = t0; t < end; ++t) {
                const int k = t - t0;
                float* o = plane + ptrdiff_t(2 * (t / tw)) * W + 2 * (t % tw);
                o[0] = Y[q][0][k];
                o[1] = Y[q][1][k];
                o[W] = Y[q][2][k];
                o[W + 1] = Y[q][3][k];
            }
        }
    }
};

struct BuiltInCache {
    std::once_flag once[4];
    std::vector<float> u[4];
    int ways[4] = {};
};

}  // namespace

bool fits(int W, int H) { return W > 0 && H > 0 && W % 2 == 0 && H % 2 == 0 && W / 2 <= kMaxTileRow; }

void transform_weights(const CNN_Weights& layer, int ways, float* out) {
    WeightTask task(layer, ways, out);
    task.execute(0, layer.count_out);
}

const float* transformed_weights(const CNN_Weights& layer, int ways, std::vector<float>& scratch) {
    const size_t n = size_t(16) * layer.count_out * layer.depth_in;
    if (recognition_weights_available()) {
        const RecognitionLayers& L = recognition_layers();
        const CNN_Weights* builtIn[4] = {&L.conv2, &L.conv4, &L.conv6, &L.conv7};
        static BuiltInCache cache;
        for (int i = 0; i < 4; ++i)
            if (builtIn[i]->weights == layer.weights && builtIn[i]->count_out == layer.count_out &&
                builtIn[i]->depth_in == layer.depth_in) {
                // On this thread alone: a pool loop here could, while it
                // waits, take up another pass that reaches this same once.
                std::call_once(cache.once[i], [&] {
                    cache.u[i].resize(n);
                    cache.ways[i] = ways;
                    WeightTask serial(layer, ways, cache.u[i].data());
                    for (int o = 0; o < layer.count_out; ++o) serial.run(o);
                });
                if (cache.ways[i] == ways) return cache.u[i].data();
            }
    }
    if (scratch.size() < n) scratch.resize(n);
    transform_weights(layer, ways, scratch.data());
    return scratch.data();
}

void convolve(const float* in, ptrdiff_t plane, int W, int H, const CNN_Weights& layer, int ways, float* out,
              Buffers& buffers) {
    const int tiles = (W / 2) * (H / 2), tilesPadded = round_up(tiles, rk::kBlockRunAlign);
    const float* U = transformed_weights(layer, ways, buffers.weights);
    const size_t need = size_t(16) * layer.depth_in * tilesPadded;
    if (buffers.input.size() < need) buffers.input.resize(need);
    InputTask input(in, plane, W, H, layer.depth_in, tilesPadded, buffers.input.data());
    input.execute(0, layer.depth_in);
    ProductTask product(buffers.input.data(), U, layer, W, H, ways, tilesPadded, out);
    product.execute(0, (layer.count_out / 8) * product.chunks);
}

}  // namespace recognition_winograd
