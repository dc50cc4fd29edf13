// Built without fused multiply-adds (CMakeLists.txt): the coordinates of
// every pixel test must round as the walks one tree at a time round them.
#include "features/tree_walk_wide.h"

#include <immintrin.h>

#include <climits>

#include "imaging/cpu_features.h"

namespace {

#define TW_FN __attribute__((target("avx512f,avx2,fma")))

constexpr int kLanes = 16;
// The masked forms of the plain operations: GCC 12 warns about the plain
// ones' undefined source.
constexpr __mmask16 kAll = 0xFFFF;
constexpr int kVectors = (kTreesPerStage + kLanes - 1) / kLanes;

// Pixel index of sample coordinates, as the single walks form it:
// trunc(v + 0.5) limited to 0..limit-1, 0 for anything below 1 after the
// addition (not-a-number included).
TW_FN inline __m512i pixel_index(__m512 v, int limit) {
    const __m512 u = _mm512_add_ps(v, _mm512_set1_ps(0.5f));
    const __mmask16 inside = _mm512_cmp_ps_mask(u, _mm512_set1_ps(1.0f), _CMP_GE_OQ);
    const __mmask16 beyond = _mm512_cmp_ps_mask(u, _mm512_set1_ps(float(limit)), _CMP_GE_OQ);
    __m512i i = _mm512_maskz_cvttps_epi32(inside, u);
    return _mm512_mask_mov_epi32(i, beyond, _mm512_set1_epi32(limit - 1));
}

// Signed byte `byte` (0 least significant) of each lane, as a float.
template <int Byte>
TW_FN inline __m512 offset_byte(__m512i words) {
    return _mm512_maskz_cvtepi32_ps(kAll, _mm512_maskz_srai_epi32(kAll, _mm512_maskz_slli_epi32(kAll, words, 24 - 8 * Byte), 24));
}

struct Picture {
    const uint8_t* data;
    int step, width, height, last_word;  // last_word: the highest offset a 4-byte read may start at
};

// The pixel at (x, y) of each lane: a 4-byte read that stays inside the
// picture's bytes, then the wanted byte of it.
TW_FN inline __m512i pixels(const Picture& pic, __m512 x, __m512 y, __mmask16 lanes) {
    const __m512i col = pixel_index(x, pic.width), row = pixel_index(y, pic.height);
    const __m512i at = _mm512_add_epi32(
        _mm512_mullo_epi32(_mm512_sub_epi32(_mm512_set1_epi32(pic.height - 1), row), _mm512_set1_epi32(pic.step)),
        col);
    const __m512i word = _mm512_maskz_min_epi32(kAll, at, _mm512_set1_epi32(pic.last_word));
    const __m512i shift = _mm512_maskz_slli_epi32(kAll, _mm512_sub_epi32(at, word), 3);
    const __m512i got = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes, word, pic.data, 1);
    return _mm512_and_si512(_mm512_maskz_srlv_epi32(kAll, got, shift), _mm512_set1_epi32(0xFF));
}

// Sixteen consecutive nodes of a slot run of StageWeights::top, split into
// their offsets and their threshold-and-leaf words.
TW_FN inline void top_nodes(const FlatNode* run, __m512i& off, __m512i& tl) {
    const __m512i lo = _mm512_loadu_si512(run), hi = _mm512_loadu_si512(run + 8);
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    off = _mm512_permutex2var_epi32(lo, even, hi);
    tl = _mm512_permutex2var_epi32(lo, _mm512_add_epi32(even, _mm512_set1_epi32(1)), hi);
}

// Tree f = k * 70 + j is tree k of point j: both per f, made once.
struct TreeIndex {
    alignas(64) int point[kVectors * kLanes];
    alignas(64) int tree[kVectors * kLanes];
};
constexpr TreeIndex make_tree_index() {
    TreeIndex t{};
    for (int f = 0; f < kVectors * kLanes; ++f) {
        t.point[f] = f % kFeaturePointCount;
        t.tree[f] = f / kFeaturePointCount;
    }
    return t;
}
constexpr TreeIndex kTreeIndex = make_tree_index();

// One vector of sixteen trees: where each lane's walk stands.
struct TreeLanes {
    __m512 px, py;       // the lanes' feature points
    __m512i root, slot;  // first slot of each tree, the slot reached
    __mmask16 trees;     // lanes that hold a tree
    bool walking;        // some lane still stands on a split
};

// The walks go level by level over all vectors rather than vector by
// vector, so that a level's gathers of nodes and pixels need not wait on
// each other.
TW_FN void walk(const FlatNode* flat, const FlatNode* top, const ZEVA_FeaturesI& shape, float a, float b,
                const Picture& pic, uint8_t* codes) {
    const int* words = reinterpret_cast<const int*>(flat);  // offsets, then threshold and leaf, per node
    const float* points = reinterpret_cast<const float*>(shape.points);  // x, y per point
    const __m512 va = _mm512_set1_ps(a), vb = _mm512_set1_ps(b);
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const int* js = kTreeIndex.point;
    const int* ks = kTreeIndex.tree;
    TreeLanes lanes[kVectors];
    for (int v = 0; v < kVectors; ++v) {
        TreeLanes& t = lanes[v];
        const __m512i f = _mm512_add_epi32(_mm512_set1_epi32(v * kLanes), lane);
        t.trees = _mm512_cmp_epi32_mask(f, _mm512_set1_epi32(kTreesPerStage), _MM_CMPINT_LT);
        const __m512i j2 = _mm512_maskz_slli_epi32(kAll, _mm512_load_si512(js + v * kLanes), 1);
        t.px = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), t.trees, j2, points, 4);
        t.py = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), t.trees, _mm512_add_epi32(j2, _mm512_set1_epi32(1)),
                                        points, 4);
        t.root = _mm512_mullo_epi32(f, _mm512_set1_epi32(kFlatTreeSlots));
        t.slot = _mm512_setzero_si512();
        t.walking = true;
    }
    for (int level = 0; level < kMaxTreeDepth; ++level) {
        bool any = false;
        for (int v = 0; v < kVectors; ++v) {
            TreeLanes& t = lanes[v];
            if (!t.walking) continue;
            __m512i off, tl;
            if (top && level == 0) {
                // the roots: slot 0 of trees v * 16 ..
                top_nodes(top + v * kLanes, off, tl);
            } else if (top && level == 1) {
                // slot 1 or 2 (0 where the root is a leaf), all read whole,
                // then each lane's own
                __m512i off1, tl1, off2, tl2;
                top_nodes(top + v * kLanes, off, tl);
                top_nodes(top + kTopRun + v * kLanes, off1, tl1);
                top_nodes(top + 2 * kTopRun + v * kLanes, off2, tl2);
                const __mmask16 left = _mm512_cmp_epi32_mask(t.slot, _mm512_set1_epi32(1), _MM_CMPINT_EQ);
                const __mmask16 right = _mm512_cmp_epi32_mask(t.slot, _mm512_set1_epi32(2), _MM_CMPINT_EQ);
                off = _mm512_mask_mov_epi32(_mm512_mask_mov_epi32(off, left, off1), right, off2);
                tl = _mm512_mask_mov_epi32(_mm512_mask_mov_epi32(tl, left, tl1), right, tl2);
            } else {
                const __m512i node2 = _mm512_maskz_slli_epi32(kAll, _mm512_add_epi32(t.root, t.slot), 1);
                off = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), t.trees, node2, words, 4);
                tl = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), t.trees,
                                                 _mm512_add_epi32(node2, _mm512_set1_epi32(1)), words, 4);
            }
            const __m512i leaf = _mm512_maskz_srai_epi32(kAll, tl, 16);
            const __mmask16 split = _mm512_mask_cmp_epi32_mask(t.trees, leaf, _mm512_setzero_si512(), _MM_CMPINT_LT);
            if (!split) {
                t.walking = false;  // every lane on a leaf, where it stays
                continue;
            }
            any = true;
            const __m512i threshold = _mm512_maskz_srai_epi32(kAll, _mm512_maskz_slli_epi32(kAll, tl, 16), 16);
            const __m512 dx1 = offset_byte<0>(off), dy1 = offset_byte<1>(off);
            const __m512 dx2 = offset_byte<2>(off), dy2 = offset_byte<3>(off);
            // p + (a dx - b dy, b dx + a dy), each product rounded on its own
            const __m512 x1 = _mm512_add_ps(t.px, _mm512_sub_ps(_mm512_mul_ps(va, dx1), _mm512_mul_ps(vb, dy1)));
            const __m512 y1 = _mm512_add_ps(t.py, _mm512_add_ps(_mm512_mul_ps(vb, dx1), _mm512_mul_ps(va, dy1)));
            const __m512 x2 = _mm512_add_ps(t.px, _mm512_sub_ps(_mm512_mul_ps(va, dx2), _mm512_mul_ps(vb, dy2)));
            const __m512 y2 = _mm512_add_ps(t.py, _mm512_add_ps(_mm512_mul_ps(vb, dx2), _mm512_mul_ps(va, dy2)));
            const __m512i i1 = pixels(pic, x1, y1, split), i2 = pixels(pic, x2, y2, split);
            const __mmask16 left =
                _mm512_mask_cmp_epi32_mask(split, _mm512_sub_epi32(i1, i2), threshold, _MM_CMPINT_NLT);
            // 2 slot + 1 to the left, 2 slot + 2 to the right; leaves stay
            const __m512i twice = _mm512_add_epi32(t.slot, t.slot);
            t.slot = _mm512_mask_mov_epi32(t.slot, split, _mm512_add_epi32(twice, _mm512_set1_epi32(2)));
            t.slot = _mm512_mask_mov_epi32(t.slot, left, _mm512_add_epi32(twice, _mm512_set1_epi32(1)));
        }
        if (!any) break;
    }
    for (int v = 0; v < kVectors; ++v) {
        const TreeLanes& t = lanes[v];
        const __m512i node2 = _mm512_maskz_slli_epi32(kAll, _mm512_add_epi32(t.root, t.slot), 1);
        const __m512i tl = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), t.trees,
                                                       _mm512_add_epi32(node2, _mm512_set1_epi32(1)), words, 4);
        alignas(64) int leaves[kLanes];
        _mm512_store_si512(leaves, _mm512_maskz_srai_epi32(kAll, tl, 16));
        for (int i = 0; i < kLanes && v * kLanes + i < kTreesPerStage; ++i) {
            const int f = v * kLanes + i;
            codes[js[f] * kTreesPerPoint + ks[f]] = uint8_t(kLeavesPerTree * ks[f] + leaves[i]);
        }
    }
}

#undef TW_FN

}  // namespace

bool wide_walks_available(const WalkPicture& pic) {
    if (!cpu::has(cpu::kAVX512F | cpu::kAVX2 | cpu::kFMA)) return false;
    if (!pic.data || pic.width < 1 || pic.height < 1 || pic.step < pic.width) return false;
    const int64_t bytes = int64_t(pic.step) * pic.height;
    return bytes >= 4 && bytes <= int64_t(INT_MAX);
}

void walk_stage_wide(const FlatNode* flat, const FlatNode* top, const ZEVA_FeaturesI& shape, float a, float b,
                     const WalkPicture& pic, uint8_t* codes) {
    const int64_t bytes = pic.step * pic.height;
    const Picture p{pic.data, int(pic.step), pic.width, pic.height, int(bytes - 4)};
    walk(flat, top, shape, a, b, p, codes);
}
