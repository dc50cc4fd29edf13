#include "features/weight_rows.h"

#include <emmintrin.h>

#include <cstdlib>
#include <cstring>

#include "pool/page_memory.h"

namespace {

constexpr int kComponents = 2 * kFeaturePointCount;  // 140
constexpr int kCodes = WeightRows::kRowsPerPoint;     // 160
constexpr size_t kStageRowBytes = size_t(kFeaturePointCount) * kCodes * kWeightRowBytes;

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it, which only costs the call
#endif

// 16 x 16 bytes transposed in registers: four rounds that interleave row i
// with row i + 8 into rows 2i and 2i + 1 move every byte from (r, c) to (c, r).
void transpose16(__m128i r[16]) {
    for (int round = 0; round < 4; ++round) {
        __m128i t[16];
        for (int i = 0; i < 8; ++i) {
            t[2 * i] = _mm_unpacklo_epi8(r[i], r[i + 8]);
            t[2 * i + 1] = _mm_unpackhi_epi8(r[i], r[i + 8]);
        }
        for (int i = 0; i < 16; ++i) r[i] = t[i];
    }
}

// Point j's rows: dst[code][c] = src[(c * 70 + j) * 160 + code], in tiles of
// 16 components by 16 codes; components 140..143 are zero.
// The next point's source runs are requested while this point's are moved:
// they lie 11200 bytes apart, too far for the processor to foresee.
void transpose_point(const int8_t* stageBytes, int j, int8_t* dst) {
    const __m128i zero = _mm_setzero_si128();
    for (int c0 = 0; c0 < kWeightRowBytes; c0 += 16) {
        if (j + 1 < kFeaturePointCount)
            for (int c = c0; c < c0 + 16 && c < kComponents; ++c) {
                const int8_t* next = stageBytes + (size_t(c) * kFeaturePointCount + size_t(j) + 1) * kCodes;
                __builtin_prefetch(next);
                __builtin_prefetch(next + 64);
                __builtin_prefetch(next + 128);
                __builtin_prefetch(next + kCodes - 1);
            }
        for (int code0 = 0; code0 < kCodes; code0 += 16) {
            __m128i t[16];
            for (int i = 0; i < 16; ++i) {
                const int c = c0 + i;
                t[i] = c < kComponents
                           ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                 stageBytes + (size_t(c) * kFeaturePointCount + size_t(j)) * kCodes + code0))
                           : zero;
            }
            transpose16(t);
            for (int i = 0; i < 16; ++i)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + size_t(code0 + i) * kWeightRowBytes + c0), t[i]);
        }
    }
}

}  // namespace

WeightRows::WeightRows(const int8_t* stageBytes) {
    // One huge page where the system offers them: the rows are read at
    // random by every search (fewer TLB misses), and are filled at first use
    // (one fault instead of hundreds).
    void* p = page_memory::allocate_huge_present(kStageRowBytes);
    bytes_ = static_cast<int8_t*>(p);
    for (int j = 0; j < kFeaturePointCount; ++j)
        transpose_point(stageBytes, j, bytes_ + size_t(j) * kCodes * kWeightRowBytes);
}

WeightRows::~WeightRows() { page_memory::release_huge(bytes_, kStageRowBytes); }
