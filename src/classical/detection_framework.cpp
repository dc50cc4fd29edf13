// Sliding-window classical features of a 128 x 128 face: illumination
// normalisation, LBP codes at three scales and HMAX maps, read per window as
// a one-hot vector or scored against float or 16-bit weights.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "classical/power_table.h"
#include "pool/parallel_for.h"
#include "zeva.hpp"

namespace {

// Side of the face image that every map is built for. CalculateFeatures rejects any other size,
// and the window loops clamp to it.
constexpr int S = 128;
// Border added on each side of a padded map. A 15 x 15 window centred up to 8 cells outside the
// map still reads inside the padded copy; for 128 that is rows and columns 0 to 157.
constexpr int kPad = 15;
// Offsets of the three LBP blocks in a feature or weight vector. The HMAX blocks fill 0 to 43199:
// 16 maps of 2700 = 15 x 15 x 12 levels. Each LBP scale takes 15 x 15 x 59 = 13275 entries, so
// 43200 + 13275 = 56475 and 56475 + 13275 = 69750.
constexpr int kLbpBase[3] = {43200, 56475, 69750};

// Fills pixels with the image at one byte per pixel, row after row. Returns false when the size
// cannot be read, is not positive, or the conversion fails.
bool read_grey(unsigned handle, std::vector<unsigned char>& pixels, int& w, int& h) {
    if (ZEVA_GetImageWidth(handle, &w) != ZEVA_SUCCESS || ZEVA_GetImageHeight(handle, &h) != ZEVA_SUCCESS) return false;
    if (w < 1 || h < 1) return false;
    pixels.assign(size_t(w) * h, 0);
    return ZEVA_SaveImageToBuffer(handle, pixels.data(), ZEVA_LAYOUT_GREY8) == ZEVA_SUCCESS;
}

// Copies a w x h map into a (w + 30) x (h + 30) buffer, repeating edge cells outward. Rows are
// padded left and right first; the top and bottom bands then copy whole padded rows, which also
// fills the corners. Swapping the two loops would copy rows not yet written.
template <class T>
void pad_map(const T* src, int w, int h, T* dst) {
    const int pw = w + 2 * kPad, ph = h + 2 * kPad;
    for (int y = 0; y < h; ++y) {
        const T* row = src + size_t(y) * w;
        T* out = dst + size_t(y + kPad) * pw;
        std::fill(out, out + kPad, row[0]);
        std::copy(row, row + w, out + kPad);
        std::fill(out + kPad + w, out + pw, row[w - 1]);
    }
    for (int y = 0; y < kPad; ++y) {
        std::copy(dst + size_t(kPad) * pw, dst + size_t(kPad + 1) * pw, dst + size_t(y) * pw);
        std::copy(dst + size_t(kPad + h - 1) * pw, dst + size_t(kPad + h) * pw, dst + size_t(ph - 1 - y) * pw);
    }
}

// power0 rises by steps: its level of a map value v is the number of steps
// at or below the integer part of 1,000,000 v. Comparing the float product
// with each step's first index gives the same level without reading the
// megabyte table per cell (a negative product or NaN gives 0, a product past
// the table's end 11).
struct Power0Steps {
    float first[11];
    Power0Steps() {
        const unsigned char* p0 = classical::power0();
        int n = 0;
        // first[k-1] is the smallest index whose table value reaches k. The table never decreases
        // and its last entry is 11, so each search stops inside it, and the whole loop makes one
        // pass.
        for (int k = 1; k <= 11; ++k) {
            while (p0[n] < k) ++n;
            first[k - 1] = float(n);
        }
    }
};

// Writes each cell's power0 level, 0 to 11. Example: v = 0.5 gives u = 500000, whose table value
// is floor(12 x 0.5^0.3) = floor(9.75) = 9. So nine step starts lie at or below u and the level is
// 9.
void quantise_map(const float* map, int count, unsigned char* levels) {
    static const Power0Steps steps;
    float first[11];  // a local copy: byte stores could alias the shared one
    std::copy(steps.first, steps.first + 11, first);
    const float t0 = first[0], t1 = first[1], t2 = first[2], t3 = first[3], t4 = first[4], t5 = first[5],
                t6 = first[6], t7 = first[7], t8 = first[8], t9 = first[9], t10 = first[10];
    // The eleven comparisons add up with no branch and no table read per cell.
    for (int i = 0; i < count; ++i) {
        const float u = map[i] * 1000000.0f;
        const int level = (u >= t0) + (u >= t1) + (u >= t2) + (u >= t3) + (u >= t4) + (u >= t5) + (u >= t6) +
                          (u >= t7) + (u >= t8) + (u >= t9) + (u >= t10);
        levels[i] = (unsigned char)level;
    }
}

}  // namespace

namespace classical {

// Builds, on the first call only, a table of floor(12 (n / 1000000)^0.3) with values 0 to 11; for
// example, n = 1000 gives floor(1.51) = 1. Later calls return the same storage until
// ReleaseClassicalTables resets the once flag and empties it.
const unsigned char* power0() {
    PowerTable& table = power0_table();
    table.once.call([&] {
        table.values.resize(1000000);
        for (int n = 0; n < 1000000; ++n)
            table.values[n] = (unsigned char)std::floor(12.0 * std::pow(n / 1000000.0, 0.3));
    });
    return table.values.data();
}

}  // namespace classical

// Keeps its own copy of the image, which CalculateFeatures later replaces by the normalised one.
// The S1 filters are made once here and reused by every CalculateFeatures.
DetectionFramework::DetectionFramework(unsigned image)
    : cropping(false),
      hmax(new TEyeHMaxFeatures66()),
      c1Bytes(nullptr),
      lbpCodes{nullptr, nullptr, nullptr},
      lbpPadded{nullptr, nullptr, nullptr},
      cropX(0),
      cropY(0),
      cropWidth(0),
      cropHeight(0),
      imageHandle(0) {
    hmax->CreateS1Filters();
    ZEVA_CreateEmptyImage(&imageHandle);
    ZEVA_CopyImage(image, imageHandle);
}

// The map pointers are null before the first CalculateFeatures and after a failed one, so these
// deletes also hold in those states.
DetectionFramework::~DetectionFramework() {
    for (int k = 0; k < 3; ++k) {
        delete[] lbpCodes[k];
        delete[] lbpPadded[k];
    }
    delete[] c1Bytes;
    ZEVA_FreeImage(imageHandle);
    delete hmax;
}

// Turns cropping on. GetFeature and both dot products then subtract this offset from every window
// centre.
void DetectionFramework::SetCropping(int x, int y, int w, int h) {
    cropping = true;
    cropX = x;
    cropY = y;
    cropWidth = w;
    cropHeight = h;
}

// Only switches the offset on or off; the last stored offset stays.
void DetectionFramework::SetCropping(bool enabled) { cropping = enabled; }

// Cuts a square box around the eyes in points[0] and points[1], scales it to about size pixels
// wide and writes it over image. All count points are moved into the new coordinates.
int DetectionFramework::CropFace(unsigned image, TFacePosition, int size, TPoint* points, int count) {
    if (!points || count < 2 || size < 1) return ZEVA_E_BAD_ARGUMENT;
    // Eyes beyond 2^24 lose their integer value as floats and would push the
    // box past the int range.
    constexpr int kMaxEyeCoordinate = 1 << 24;
    for (int i = 0; i < 2; ++i)
        if (std::abs(int64_t(points[i].x)) > kMaxEyeCoordinate || std::abs(int64_t(points[i].y)) > kMaxEyeCoordinate)
            return ZEVA_E_BAD_ARGUMENT;
    const float p0x = float(points[0].x), p0y = float(points[0].y);
    const float p1x = float(points[1].x), p1y = float(points[1].y);
    // Example: eyes at (40, 50) and (80, 50) give mx = 60, my = 50 and d = 40, so left = 8, top =
    // 22, right = 112 and bottom = 126.
    const int mx = (int(p0x) + int(p1x)) / 2, my = (int(p0y) + int(p1y)) / 2;
    const float dxf = p1x - p0x, dyf = p1y - p0y;
    const int d = int(std::sqrt(dxf * dxf + dyf * dyf));
    const int left = int(mx - 1.3 * d), top = int(my - 0.7 * d);
    const int right = int(mx + 1.3 * d), bottom = int(my + 1.9 * d);
    int x2, y2;
    // Both sides are 2.6 d before truncation; the box is squared on the shorter one. In the
    // example both are 104, so x2 = 112 and y2 = 126.
    if (right - left > bottom - top) {
        x2 = left + bottom - top;
        y2 = bottom;
    } else {
        x2 = right;
        y2 = top + right - left;
    }
    unsigned temp = 0;
    if (ZEVA_CreateEmptyImage(&temp) != ZEVA_SUCCESS) return ZEVA_E_GENERAL;
    // Parts of the box outside the image are filled by repeating its border, so eyes near an edge
    // still give a full box.
    int status = ZEVA_CopyRectReplicateBorder(image, left, top, x2, y2, temp);
    int w = 0;
    if (status == ZEVA_SUCCESS) status = ZEVA_GetImageWidth(temp, &w);
    // The scale comes from the width actually copied. For size 128 and width 104, r = 128.4 / 104,
    // about 1.235.
    const float r = w > 0 ? (float(size) + 0.4f) / float(w) : 0.0f;
    if (status == ZEVA_SUCCESS) status = ZEVA_ResizeImage(temp, image, r);
    ZEVA_FreeImage(temp);
    if (status != ZEVA_SUCCESS) return status;
    // Differences taken in double (exact, and equal to the int ones where
    // those do not overflow); products past the int range saturate.
    auto moved = [r](int v, int origin) {
        const float p = float(double(v) - origin) * r;
        if (p <= -2147483648.0f) return INT32_MIN;
        if (p >= 2147483648.0f) return INT32_MAX;
        return int(p);
    };
    for (int i = 0; i < count; ++i) {
        points[i].x = moved(points[i].x, left);
        points[i].y = moved(points[i].y, top);
    }
    return 0;
}

// Replaces image by the given rectangle and shifts the points by (x1, y1), with no scaling. The
// points stay untouched when a copy fails.
int DetectionFramework::CropFeatureRegion(unsigned image, TPoint* points, int count, int x1, int y1, int x2, int y2) {
    unsigned temp = 0;
    if (ZEVA_CreateEmptyImage(&temp) != ZEVA_SUCCESS) return ZEVA_E_GENERAL;
    int status = ZEVA_CopyRect(image, x1, y1, x2, y2, temp);
    if (status == ZEVA_SUCCESS) status = ZEVA_CopyImage(temp, image);
    ZEVA_FreeImage(temp);
    if (status != ZEVA_SUCCESS) return status;
    if (points && count > 0)
        for (int i = 0; i < count; ++i) {
            points[i].x -= x1;
            points[i].y -= y1;
        }
    return 0;
}

namespace {

// LBP codes at full, half and quarter scale of the framework's (normalised)
// image, and their padded copies.
int build_lbp_maps(DetectionFramework& f, unsigned char* grey, int W, int H) {
    // Half and quarter sizes use integer division, matching the W >> k by H >> k buffers
    // CalculateFeatures allocated.
    const int Wk[3] = {W, W / 2, W / 4}, Hk[3] = {H, H / 2, H / 4};
    Calc_LBPInter(grey, f.lbpCodes[0], W, H, 8, 2);
    unsigned temp = 0;
    if (ZEVA_CreateEmptyImage(&temp) != ZEVA_SUCCESS) return ZEVA_E_GENERAL;
    for (int k = 1; k < 3; ++k) {
        std::vector<unsigned char> small;
        int sw = 0, sh = 0;
        // The smaller scales resize the stored, already normalised image by (Wk + 0.4) / W, e.g.
        // 64.4 / 128 for half. A result of any other size fails the build, so nothing is written
        // past a code buffer.
        if (ZEVA_ResizeImage(f.imageHandle, temp, (Wk[k] + 0.4) / W) != ZEVA_SUCCESS || !read_grey(temp, small, sw, sh) ||
            sw != Wk[k] || sh != Hk[k]) {
            ZEVA_FreeImage(temp);
            return ZEVA_E_GENERAL;
        }
        Calc_LBPInter(small.data(), f.lbpCodes[k], Wk[k], Hk[k], 8, 2);
    }
    ZEVA_FreeImage(temp);
    // Padded copies are made only once every scale has succeeded.
    for (int k = 0; k < 3; ++k) pad_map(f.lbpCodes[k], Wk[k], Hk[k], f.lbpPadded[k]);
    return ZEVA_SUCCESS;
}

// The HMAX maps of the normalised image and their padded power0 levels.
void build_hmax_maps(DetectionFramework& f, unsigned char* grey, int W, int H) {
    // The S1 maps must exist before the 16 tasks below read them.
    f.hmax->SetPic(grey, W, H);
    f.hmax->ApplyS1Filters();
    f.hmax->ComputeC1Features();
    struct _TaskRunner_ : mt_Task {
        DetectionFramework& f;
        int W, H;
        _TaskRunner_(DetectionFramework& fw, int w, int h) : f(fw), W(w), H(h) {}
        // Task m quantises orientation m / 2 at scale m % 2 into slot m of c1Bytes, matching
        // weight block 2700 m = 5400 (m / 2) + 2700 (m % 2). Each task writes only its own slot.
        void run(int m) override {
            const float* map = f.hmax->s1Maps[m / 2][m % 2];
            const int pw = W + 2 * kPad, ph = H + 2 * kPad;
            unsigned char* out = f.c1Bytes + size_t(m) * pw * ph;
            std::vector<unsigned char> levels(size_t(W) * H);
            quantise_map(map, W * H, levels.data());
            pad_map(levels.data(), W, H, out);
        }
    } runner(f, W, H);
    runner.execute(0, 16);
}

// The two families of maps share only the normalised image, which both
// read: they are built as two tasks of one loop (each runs its own loops
// inside), so that the serial parts of one overlap the other.
int build_maps(DetectionFramework& f, unsigned char* grey, int W, int H) {
    struct _TaskRunner_ : mt_Task {
        DetectionFramework& f;
        unsigned char* grey;
        int W, H;
        // Only the LBP task reports a status, so the result is the LBP one alone.
        int lbpStatus = ZEVA_SUCCESS;
        _TaskRunner_(DetectionFramework& fw, unsigned char* g, int w, int h) : f(fw), grey(g), W(w), H(h) {}
        void run(int task) override {
            if (task == 0)
                build_hmax_maps(f, grey, W, H);
            else
                lbpStatus = build_lbp_maps(f, grey, W, H);
        }
    } runner(f, grey, W, H);
    runner.execute(0, 2);
    return runner.lbpStatus;
}

void free_maps(DetectionFramework& f) {
    for (int k = 0; k < 3; ++k) {
        delete[] f.lbpCodes[k];
        delete[] f.lbpPadded[k];
        f.lbpCodes[k] = f.lbpPadded[k] = nullptr;
    }
    delete[] f.c1Bytes;
    f.c1Bytes = nullptr;
}

}  // namespace

// Normalises the stored 128 x 128 image and builds every map the window functions read. It must
// succeed before GetFeature or either dot product is called.
int DetectionFramework::CalculateFeatures() {
    std::vector<unsigned char> grey;
    int W = 0, H = 0;
    if (!read_grey(imageHandle, grey, W, H)) return ZEVA_E_GENERAL;
    if (W != S || H != S) return ZEVA_E_BAD_ARGUMENT;

    // A second run replaces the maps of the first.
    free_maps(*this);

    // Normalisation works in place on grey. The stored image is then replaced by it, so the LBP
    // resizes also see normalised pixels.
    IlluminationReflactanceDecomposition(grey.data(), W, H);
    ZEVA_FreeImage(imageHandle);
    imageHandle = 0;
    if (ZEVA_LoadImageFromBuffer(&imageHandle, grey.data(), W, H, W, ZEVA_LAYOUT_GREY8) != ZEVA_SUCCESS)
        return ZEVA_E_GENERAL;

    for (int k = 0; k < 3; ++k) {
        const int wk = W >> k, hk = H >> k;
        lbpCodes[k] = new int[size_t(wk) * hk];
        lbpPadded[k] = new int[size_t(wk + 2 * kPad) * (hk + 2 * kPad)];
    }
    // Sixteen padded HMAX level maps of 158 x 158 bytes, 399424 bytes in all.
    c1Bytes = new unsigned char[size_t(16) * (W + 2 * kPad) * (H + 2 * kPad)];
    const int status = build_maps(*this, grey.data(), W, H);
    // After a failed build, every map pointer is null rather than pointing at half-built maps.
    if (status != ZEVA_SUCCESS) free_maps(*this);
    return status;
}

namespace {

// Float-form level of an HMAX value: the integer part of 12 v, kept within 0 to 11. NaN and
// negatives give 0; v = 0.5 gives 6 and v = 0.95 gives 11.
inline int hmax_level(float v) {
    const float l = 12.0f * v;
    return l >= 0.0f ? (l < 11.0f ? int(l) : 11) : 0;
}

}  // namespace

// Sets one count per cell of the 15 x 15 window: the slot of its code or level. Cells outside a
// map take the nearest edge cell, so each LBP scale and each HMAX map always adds 225 counts.
void DetectionFramework::GetFeature(int x, int y, ImageFeature* feature) {
    std::fill(feature->values, feature->values + ImageFeature::kSize, 0.0f);
    if (cropping) {
        x -= cropX;
        y -= cropY;
    }
    for (int k = 0; k < 3; ++k) {
        // Scale k reads its map at the centre divided by 2^k, truncated toward zero; at x = 100,
        // scale 2 uses column 25.
        const int side = S >> k, cx = x / (1 << k), cy = y / (1 << k);
        for (int i = 0; i < 15; ++i)
            for (int j = 0; j < 15; ++j) {
                const int px = std::clamp(cx - 7 + i, 0, side - 1), py = std::clamp(cy - 7 + j, 0, side - 1);
                const int code = lbpCodes[k][size_t(py) * side + px];
                feature->values[kLbpBase[k] + 885 * i + 59 * j + code] += 1.0f;
            }
    }
    for (int o = 0; o < 8; ++o)
        for (int s = 0; s < 2; ++s) {
            const float* map = hmax->s1Maps[o][s];
            for (int i = 0; i < 15; ++i)
                for (int j = 0; j < 15; ++j) {
                    const int px = std::clamp(x - 7 + i, 0, S - 1), py = std::clamp(y - 7 + j, 0, S - 1);
                    feature->values[5400 * o + 2700 * s + 180 * i + 12 * j + hmax_level(map[py * S + px])] += 1.0f;
                }
        }
}

// Uses the same slots and clamping as GetFeature, but adds up the weight of each slot GetFeature
// would count instead of building the vector.
float DetectionFramework::CalcFeatureDotProduct(int x, int y, ImageFeature* weights) {
    if (cropping) {
        x -= cropX;
        y -= cropY;
    }
    const float* w = weights->values;
    float sum = 0.0f;
    for (int k = 0; k < 3; ++k) {
        const int side = S >> k, cx = x / (1 << k), cy = y / (1 << k);
        for (int i = 0; i < 15; ++i) {
            const int px = std::clamp(cx - 7 + i, 0, side - 1);
            for (int j = 0; j < 15; ++j) {
                const int py = std::clamp(cy - 7 + j, 0, side - 1);
                sum += w[kLbpBase[k] + 885 * i + 59 * j + lbpCodes[k][size_t(py) * side + px]];
            }
        }
    }
    for (int s = 0; s < 2; ++s)
        for (int o = 0; o < 8; ++o) {
            const float* map = hmax->s1Maps[o][s];
            const float* wm = w + 5400 * o + 2700 * s;
            for (int i = 0; i < 15; ++i) {
                const int px = std::clamp(x - 7 + i, 0, S - 1);
                for (int j = 0; j < 15; ++j) {
                    const int py = std::clamp(y - 7 + j, 0, S - 1);
                    sum += wm[180 * i + 12 * j + hmax_level(map[py * S + px])];
                }
            }
        }
    return sum;
}

// Reads the padded maps CalculateFeatures built instead of clamping per cell. Weights hold 2700
// shorts per HMAX map in map order, with the LBP blocks at kLbpBase.
int DetectionFramework::CalcFeatureDotProduct(int x, int y, short* weights) {
    if (cropping) {
        x -= cropX;
        y -= cropY;
    }
    // A centre 8 cells outside a map reads only padding, which repeats the
    // edge as the float form's clamped cells do; further out it changes
    // nothing, so centres are clamped there and never leave the padded maps.
    auto centre = [](int v, int side) { return std::clamp(v, -8, side + 7); };
    // Adding in uint32_t makes a total past the int range wrap modulo 2^32 instead of overflowing
    // a signed int.
    uint32_t sum = 0;
    const int pw = S + 2 * kPad;
    const int hx = centre(x, S), hy = centre(y, S);
    for (int m = 0; m < 16; ++m) {
        const unsigned char* map = c1Bytes + size_t(m) * pw * pw;
        const short* wm = weights + 2700 * m;
        for (int j = 0; j < 15; ++j) {
            // Padded row hy + 8 + j holds map row hy - 7 + j, since the padding adds 15.
            const unsigned char* row = map + size_t(hy + 8 + j) * pw + hx + 8;
            for (int i = 0; i < 15; ++i) sum += uint32_t(int32_t(wm[180 * j + 12 * i + row[i]]));
        }
    }
    for (int k = 0; k < 3; ++k) {
        const int side = S >> k, ppw = side + 2 * kPad;
        // LBP centres are scaled first and then clamped against each scale's own side.
        const int cx = centre(x / (1 << k), side), cy = centre(y / (1 << k), side);
        const short* wk = weights + kLbpBase[k];
        for (int j = 0; j < 15; ++j) {
            const int* row = lbpPadded[k] + size_t(cy + 8 + j) * ppw + cx + 8;
            for (int i = 0; i < 15; ++i) sum += uint32_t(int32_t(wk[885 * j + 59 * i + row[i]]));
        }
    }
    return int32_t(sum);
}
