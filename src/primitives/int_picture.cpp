// Int pictures held as rows: creation, release, copying, contrast
// stretching and resizing through the image class; and the descending sort
// of a float line.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "image/ippi_image.h"
#include "zeva.hpp"

// Each row is its own zero-filled array of cols ints, and negative sizes become 0. Whatever pic
// held before is overwritten without being freed.
void InitIntPic(TIntPic& pic, int rows, int cols) {
    rows = std::max(rows, 0);
    cols = std::max(cols, 0);
    pic.rows = rows;
    pic.cols = cols;
    pic.data = new int*[size_t(rows)];
    for (int r = 0; r < rows; ++r) pic.data[r] = new int[size_t(cols)]();
}

void InitIntPic(TIntPic (&pic)[3], int rows, int cols) {
    for (TIntPic& p : pic) InitIntPic(p, rows, cols);
}

// The release resets the picture to empty, so a second call finds data null and only clears the
// sizes again.
void FreeIntPic(TIntPic& pic) {
    if (pic.data) {
        for (int r = 0; r < pic.rows; ++r) {
            delete[] pic.data[r];
            pic.data[r] = nullptr;
        }
        delete[] pic.data;
    }
    pic.rows = pic.cols = 0;
    pic.data = nullptr;
}

void FreeIntPic(TIntPic (&pic)[3]) {
    for (TIntPic& p : pic) FreeIntPic(p);
}

void CopyInt(TIntPic& dst, TIntPic& src) {
    // A larger destination is allowed, and only its top-left src.rows x src.cols block is written.
    // A smaller one is reported on stderr and left unchanged.
    if (dst.rows < src.rows || dst.cols < src.cols) {
        std::fputs("ERROR: in uCommon:CopyInt() destination have size smaller than needed\n", stderr);
        return;
    }
    for (int r = 0; r < src.rows; ++r) std::memcpy(dst.data[r], src.data[r], sizeof(int) * size_t(src.cols));
}

void CopyInt(TIntPic (&dst)[3], TIntPic (&src)[3]) {
    for (int k = 0; k < 3; ++k) CopyInt(dst[k], src[k]);
}

// This is a contrast stretch. lo and hi are the first grey levels, counted from each end of the
// histogram, at which the running share of pixels exceeds 1/256. Values then map linearly so that
// lo becomes 0 and hi becomes 255, with results outside clamped.
void NormalizeImage(TIntPic& pic) {
    if (pic.rows <= 0 || pic.cols <= 0) return;
    float bins[256] = {};
    for (int r = 0; r < pic.rows; ++r)
        for (int c = 0; c < pic.cols; ++c) bins[std::clamp(pic.data[r][c], 0, 255)] += 1.0f;  // out-of-range values count at the ends
    const float n = float(pic.cols) * float(pic.rows);
    for (float& b : bins) b /= n;
    const float cut = 1.0f / 256.0f;
    int lo = 256, hi = -1;
    float run = 0;
    for (int v = 0; v < 256; ++v)
        if ((run += bins[v]) > cut) {
            lo = v;
            break;
        }
    run = 0;
    for (int v = 255; v >= 0; --v)
        if ((run += bins[v]) > cut) {
            hi = v;
            break;
        }
    // When lo and hi are equal or adjacent, no stretch is possible and every pixel takes lo.
    if (std::abs(lo - hi) <= 1) {
        for (int r = 0; r < pic.rows; ++r) std::fill(pic.data[r], pic.data[r] + pic.cols, lo);
        return;
    }
    const float range = float(hi - lo);
    for (int r = 0; r < pic.rows; ++r)
        for (int c = 0; c < pic.cols; ++c) {
            // For example, with lo 10 and hi 200 the value 105 gives 95 / 190 * 255 = 127.5, which
            // rounds to 128 under the default round-half-to-even mode.
            const float v = std::nearbyint(float(pic.data[r][c] - lo) / range * 255.0f);
            pic.data[r][c] = v > 0.0f ? (v >= 255.0f ? 255 : int(v)) : 0;
        }
}

// The picture passes through an 8-bit grey image, so values leave clamped to 0..255. dst is
// reinitialised without being freed, and it becomes 0 x 0 when src is empty, allocation fails or
// the resize yields no pixels.
void ResizeImage(TIntPic& src, float factor, TIntPic& dst) {
    TIppiImage in(TIM_GRAY_8U), out(TIM_GRAY_8U);
    const bool ok = src.rows > 0 && src.cols > 0 && in.AllocNew(src.cols, src.rows);
    if (ok) {
        // Row r of the picture into buffer row r; negative values become 0.
        for (int r = 0; r < src.rows; ++r) {
            uint8_t* row = in.data + int64_t(r) * in.step;
            for (int c = 0; c < src.cols; ++c) row[c] = uint8_t(std::clamp(src.data[r][c], 0, 255));
        }
        in.Resize(out, double(factor), false);
    }
    const bool have = ok && out.HasPixels();
    InitIntPic(dst, have ? out.height : 0, have ? out.width : 0);
    for (int r = 0; r < dst.rows; ++r) {
        const uint8_t* row = out.data + int64_t(r) * out.step;
        for (int c = 0; c < dst.cols; ++c) dst.data[r][c] = row[c];
    }
}

void ResizeImage(TIntPic (&src)[3], float factor, TIntPic (&dst)[3]) {
    for (int k = 0; k < 3; ++k) ResizeImage(src[k], factor, dst[k]);
}

// Sorts line.data[first..last] into descending order; first and last both 0 mean the whole line. A
// null data pointer or an out-of-range bound does nothing, and a count of 0 gives last -1, so
// there is nothing to sort.
void qsort_TPicLine_desc(TPicLine& line, int first, int last) {
    if (first == 0 && last == 0) last = line.count - 1;
    if (!line.data || first < 0 || last >= line.count) return;
    float* v = line.data;
    // Recurse into the smaller part and loop on the larger, so the depth
    // stays logarithmic.
    while (first < last) {
        const float pivot = v[first + (last - first) / 2];
        int i = first, j = last;
        while (i <= j) {
            while (v[i] > pivot) ++i;
            while (v[j] < pivot) --j;
            // The pivot lies in the range and stops both scans, so neither scan can run past it.
            // Values equal to the pivot are swapped, which spreads them over both parts.
            if (i <= j) std::swap(v[i++], v[j--]);
        }
        if (j - first < last - i) {
            if (first < j) qsort_TPicLine_desc(line, first, j);
            first = i;
        } else {
            if (i < last) qsort_TPicLine_desc(line, i, last);
            last = j;
        }
    }
}
