// Sliding-window classical features of a 128 x 128 face: illumination
// normalisation, LBP codes at three scales and HMAX maps, read per window as
// a one-hot vector or scored against float or 16-bit weights.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "classical/power_table.h"
#include "pool/parallel_for.h"
#include "zeva.hpp"

namespace {

constexpr int S = 128;
constexpr int kPad = 15;
constexpr int kLbpBase[3] = {43200, 56475, 69750};

bool read_grey(unsigned handle, std::vector<unsigned char>& pixels, int& w, int& h) {
    if (ZEVA_GetImageWidth(handle, &w) != ZEVA_SUCCESS || ZEVA_GetImageHeight(handle, &h) != ZEVA_SUCCESS) return false;
    if (w < 1 || h < 1) return false;
    pixels.assign(size_t(w) * h, 0);
    return ZEVA_SaveImageToBuffer(handle, pixels.data(), ZEVA_LAYOUT_GREY8) == ZEVA_SUCCESS;
}

template <class T>
void pad_map(const T* src, int w, int h, T* dst) {
    const int pw = w + 2 * kPad, ph = h + 2 * kPad;
    for (int y = 0; y < ph; ++y) {
        const T* row = src + size_t(std::clamp(y - kPad, 0, h - 1)) * w;
        for (int x = 0; x < pw; ++x) dst[size_t(y) * pw + x] = row[std::clamp(x - kPad, 0, w - 1)];
    }
}

}  // namespace

namespace classical {

const unsigned char* power0() {
    static const std::vector<unsigned char> table = [] {
        std::vector<unsigned char> t(1000000);
        for (int n = 0; n < 1000000; ++n) t[n] = (unsigned char)std::floor(12.0 * std::pow(n / 1000000.0, 0.3));
        return t;
    }();
    return table.data();
}

}  // namespace classical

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

DetectionFramework::~DetectionFramework() {
    for (int k = 0; k < 3; ++k) {
        delete[] lbpCodes[k];
        delete[] lbpPadded[k];
    }
    delete[] c1Bytes;
    ZEVA_FreeImage(imageHandle);
    delete hmax;
}

void DetectionFramework::SetCropping(int x, int y, int w, int h) {
    cropping = true;
    cropX = x;
    cropY = y;
    cropWidth = w;
    cropHeight = h;
}

void DetectionFramework::SetCropping(bool enabled) { cropping = enabled; }

int DetectionFramework::CropFace(unsigned image, TFacePosition, int size, TPoint* points, int count) {
    if (!points || count < 2 || size < 1) return ZEVA_E_BAD_ARGUMENT;
    const float p0x = float(points[0].x), p0y = float(points[0].y);
    const float p1x = float(points[1].x), p1y = float(points[1].y);
    const int mx = (int(p0x) + int(p1x)) / 2, my = (int(p0y) + int(p1y)) / 2;
    const float dxf = p1x - p0x, dyf = p1y - p0y;
    const int d = int(std::sqrt(dxf * dxf + dyf * dyf));
    const int left = int(mx - 1.3 * d), top = int(my - 0.7 * d);
    const int right = int(mx + 1.3 * d), bottom = int(my + 1.9 * d);
    int x2, y2;
    if (right - left > bottom - top) {
        x2 = left + bottom - top;
        y2 = bottom;
    } else {
        x2 = right;
        y2 = top + right - left;
    }
    unsigned temp = 0;
    if (ZEVA_CreateEmptyImage(&temp) != ZEVA_SUCCESS) return ZEVA_E_GENERAL;
    int status = ZEVA_CopyRectReplicateBorder(image, left, top, x2, y2, temp);
    int w = 0;
    if (status == ZEVA_SUCCESS) status = ZEVA_GetImageWidth(temp, &w);
    const float r = w > 0 ? (float(size) + 0.4f) / float(w) : 0.0f;
    if (status == ZEVA_SUCCESS) status = ZEVA_ResizeImage(temp, image, r);
    ZEVA_FreeImage(temp);
    if (status != ZEVA_SUCCESS) return status;
    for (int i = 0; i < count; ++i) {
        points[i].x = int(float(points[i].x - left) * r);
        points[i].y = int(float(points[i].y - top) * r);
    }
    return 0;
}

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

int DetectionFramework::CalculateFeatures() {
    std::vector<unsigned char> grey;
    int W = 0, H = 0;
    if (!read_grey(imageHandle, grey, W, H)) return ZEVA_E_GENERAL;
    if (W != S || H != S) return ZEVA_E_BAD_ARGUMENT;

    // A second run replaces the maps of the first.
    for (int k = 0; k < 3; ++k) {
        delete[] lbpCodes[k];
        delete[] lbpPadded[k];
        lbpCodes[k] = lbpPadded[k] = nullptr;
    }
    delete[] c1Bytes;
    c1Bytes = nullptr;

    IlluminationReflactanceDecomposition(grey.data(), W, H);
    ZEVA_FreeImage(imageHandle);
    imageHandle = 0;
    if (ZEVA_LoadImageFromBuffer(&imageHandle, grey.data(), W, H, W, ZEVA_LAYOUT_GREY8) != ZEVA_SUCCESS)
        return ZEVA_E_GENERAL;

    int Wk[3] = {W, W / 2, W / 4}, Hk[3] = {H, H / 2, H / 4};
    for (int k = 0; k < 3; ++k) {
        lbpCodes[k] = new int[size_t(Wk[k]) * Hk[k]];
        lbpPadded[k] = new int[size_t(Wk[k] + 2 * kPad) * (Hk[k] + 2 * kPad)];
    }
    Calc_LBPInter(grey.data(), lbpCodes[0], W, H, 8, 2);
    unsigned temp = 0;
    ZEVA_CreateEmptyImage(&temp);
    for (int k = 1; k < 3; ++k) {
        std::vector<unsigned char> small;
        int sw = 0, sh = 0;
        const int target = Wk[k];
        if (ZEVA_ResizeImage(imageHandle, temp, (target + 0.4) / W) != ZEVA_SUCCESS || !read_grey(temp, small, sw, sh) ||
            sw != Wk[k] || sh != Hk[k]) {
            ZEVA_FreeImage(temp);
            return ZEVA_E_GENERAL;
        }
        Calc_LBPInter(small.data(), lbpCodes[k], Wk[k], Hk[k], 8, 2);
    }
    ZEVA_FreeImage(temp);

    hmax->SetPic(grey.data(), W, H);
    hmax->ApplyS1Filters();
    hmax->ComputeC1Features();

    const int pw = W + 2 * kPad, ph = H + 2 * kPad;
    c1Bytes = new unsigned char[size_t(16) * pw * ph];
    struct _TaskRunner_ : mt_Task {
        DetectionFramework& f;
        int W, H;
        _TaskRunner_(DetectionFramework& fw, int w, int h) : f(fw), W(w), H(h) {}
        void run(int m) override {
            const unsigned char* p0 = classical::power0();
            const float* map = f.hmax->s1Maps[m / 2][m % 2];
            const int pw = W + 2 * kPad, ph = H + 2 * kPad;
            unsigned char* out = f.c1Bytes + size_t(m) * pw * ph;
            std::vector<unsigned char> levels(size_t(W) * H);
            for (size_t i = 0; i < levels.size(); ++i) {
                const float v = map[i] * 1000000.0f;
                levels[i] = p0[v >= 0.0f ? (v < 999999.0f ? int(v) : 999999) : 0];
            }
            pad_map(levels.data(), W, H, out);
        }
    } runner(*this, W, H);
    classical::power0();  // built once, before the workers read it
    runner.execute(0, 16);
    for (int k = 0; k < 3; ++k) pad_map(lbpCodes[k], Wk[k], Hk[k], lbpPadded[k]);
    return 0;
}

namespace {

inline int hmax_level(float v) {
    const float l = 12.0f * v;
    return l >= 0.0f ? (l < 11.0f ? int(l) : 11) : 0;
}

}  // namespace

void DetectionFramework::GetFeature(int x, int y, ImageFeature* feature) {
    std::fill(feature->values, feature->values + ImageFeature::kSize, 0.0f);
    if (cropping) {
        x -= cropX;
        y -= cropY;
    }
    for (int k = 0; k < 3; ++k) {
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

int DetectionFramework::CalcFeatureDotProduct(int x, int y, short* weights) {
    if (cropping) {
        x -= cropX;
        y -= cropY;
    }
    // A centre 8 cells outside a map reads only padding, which repeats the
    // edge as the float form's clamped cells do; further out it changes
    // nothing, so centres are clamped there and never leave the padded maps.
    auto centre = [](int v, int side) { return std::clamp(v, -8, side + 7); };
    uint32_t sum = 0;
    const int pw = S + 2 * kPad;
    const int hx = centre(x, S), hy = centre(y, S);
    for (int m = 0; m < 16; ++m) {
        const unsigned char* map = c1Bytes + size_t(m) * pw * pw;
        const short* wm = weights + 2700 * m;
        for (int j = 0; j < 15; ++j) {
            const unsigned char* row = map + size_t(hy + 8 + j) * pw + hx + 8;
            for (int i = 0; i < 15; ++i) sum += uint32_t(int32_t(wm[180 * j + 12 * i + row[i]]));
        }
    }
    for (int k = 0; k < 3; ++k) {
        const int side = S >> k, ppw = side + 2 * kPad;
        const int cx = centre(x / (1 << k), side), cy = centre(y / (1 << k), side);
        const short* wk = weights + kLbpBase[k];
        for (int j = 0; j < 15; ++j) {
            const int* row = lbpPadded[k] + size_t(cy + 8 + j) * ppw + cx + 8;
            for (int i = 0; i < 15; ++i) sum += uint32_t(int32_t(wk[885 * j + 59 * i + row[i]]));
        }
    }
    return int32_t(sum);
}
