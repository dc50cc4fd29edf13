// Colour operations of TIppiImage: level matching (by the mean of a central
// block, and by local means with alpha for colour-matched pasting), the
// alpha-aware Gaussian blur behind it, alpha compositing and AddAlpha.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "image/blur_kernel.h"
#include "image/ippi_image.h"

namespace {

inline uint8_t ClampRound(float v) {
    // Nearest integer, ties to even (the default rounding mode), then 0..255.
    const float r = std::nearbyint(v);
    if (!(r > 0)) return 0;
    return r >= 255 ? 255 : static_cast<uint8_t>(r);
}

inline bool IsEightBit(TIppiImageMode m) { return m == TIM_GRAY_8U || m == TIM_RGB_8U || m == TIM_RGBA_8U; }

}  // namespace

int BlurKernelSize(float sigma) {
    const float scaled = sigma * 1.5f;
    if (!(scaled < 1e8f)) return 3;  // NaN, or far beyond any image (the filter cuts it anyway)
    const int k = static_cast<int>(std::nearbyint(scaled));
    return k < 4 ? 3 : (k | 1);
}

void ApplyGaussianBlurAC4R(TIppiImage& src, TIppiImage& dst, float sigma) {
    const int w = src.width, h = src.height;
    TIppiImage rgba(TIM_RGBA_32F);
    rgba.CopyFrom(src);
    dst.FreeImage();
    dst.mode = TIM_RGBA_32F;
    if (!dst.AllocNew(w, h) || !rgba.HasPixels() || w < 1 || h < 1) return;

    const size_t planeSize = static_cast<size_t>(w) * static_cast<size_t>(h);
    const int planeStep = w * static_cast<int>(sizeof(float));
    std::vector<float> planes(4 * planeSize);
    float* const split[4] = {&planes[0], &planes[planeSize], &planes[2 * planeSize], &planes[3 * planeSize]};
    const imaging::Size roi{w, h};
    imaging::split_c4_32f(reinterpret_cast<const float*>(rgba.data), rgba.step, split, planeStep, roi);
    const int kernelSize = BlurKernelSize(sigma);
    for (int c = 0; c < 3; ++c) imaging::gaussian_32f_c1(split[c], planeStep, split[c], planeStep, roi, kernelSize, sigma);
    const float* const merged[3] = {split[0], split[1], split[2]};
    imaging::merge_c3_zero_32f(merged, planeStep, reinterpret_cast<float*>(dst.data), dst.step, roi);
}

void ConvertImageToFloat(TIppiImage&, TIppiImage* const*) {}

void TIppiImage::AddAlpha(TIppiImage& grey) {
    if (mode != TIM_RGBA_8U || grey.mode != TIM_GRAY_8U || !HasPixels() || !grey.HasPixels()) return;
    // Over this image's region, as far as the grey image reaches.
    const imaging::Size roi{std::min(roiSize.width, grey.width), std::min(roiSize.height, grey.height)};
    imaging::grey_to_alpha(grey.data, grey.step, data, step, roi);
}

int TIppiImage::PutOver(TIppiImage& background, TIppiImage& dst, int x, int y) {
    if (mode != TIM_RGBA_8U || background.mode != TIM_RGBA_8U || dst.mode != TIM_RGBA_8U) return imaging::kStatusBadArgument;
    if (!HasPixels() || !background.HasPixels() || !dst.HasPixels()) return imaging::kStatusSizeError;
    // dst stands for the background: it must have its size.
    if (dst.width != background.width || dst.height != background.height) return imaging::kStatusSizeError;

    // Overlap in picture coordinates, in 64 bits (x + width may overflow).
    const int64_t left = std::max<int64_t>(x, 0);
    const int64_t right = std::min<int64_t>(int64_t(x) + width, background.width) - 1;
    const int64_t top = std::max<int64_t>(y, 0);
    const int64_t bottom = std::min<int64_t>(int64_t(y) + height, background.height) - 1;
    if (right < left || bottom < top) return imaging::kStatusOk;  // nothing overlaps

    const imaging::Size roi{static_cast<int>(right - left + 1), static_cast<int>(bottom - top + 1)};
    // Each image addressed at the overlap's first buffer row, which is its
    // bottom picture row.
    const int64_t overlayColumn = left - x;
    const int64_t overlayRow = int64_t(height) - 1 - (bottom - y);
    const uint8_t* over = data + overlayRow * step + overlayColumn * 4;
    const uint8_t* back = background.data + (int64_t(background.height) - 1 - bottom) * background.step + left * 4;
    uint8_t* out = dst.data + (int64_t(dst.height) - 1 - bottom) * dst.step + left * 4;
    return imaging::alpha_over_8u_c4(over, step, back, background.step, out, dst.step, roi);
}

void TIppiImage::AdjustLevelsWithAlphaSingleChannel(TIppiImage& reference, TIppiImage& target, int channel, float,
                                                    TIppiImage& referenceFine, TIppiImage& targetFine,
                                                    TIppiImage& referenceCoarse, TIppiImage& targetCoarse) {
    if (target.mode != TIM_RGBA_8U || channel < 0 || channel > 2 || !target.HasPixels()) return;
    TIppiImage* blurs[4] = {&targetCoarse, &targetFine, &referenceCoarse, &referenceFine};
    for (TIppiImage* b : blurs)
        if (b->mode != TIM_RGBA_32F || !b->HasPixels()) return;
    // The target's rows, as far as the reference reaches.
    const int rows = std::min(target.height, reference.height);

    auto read = [channel](const TIppiImage& blur, int x, int row) {
        x = std::min(x, blur.width - 1);
        row = std::min(row, blur.height - 1);
        const float* p = reinterpret_cast<const float*>(blur.data + int64_t(row) * blur.step) + int64_t(x) * 4;
        const float v = p[channel];
        return std::fabs(v) < 1e-5f ? 1e-5f : v;
    };
    for (int row = 0; row < rows; ++row) {
        uint8_t* px = target.data + int64_t(row) * target.step;
        for (int x = 0; x < target.width; ++x, px += 4) {
            const float a = px[3] / 255.0f;
            const float tc = read(targetCoarse, x, row), tf = read(targetFine, x, row);
            const float rc = read(referenceCoarse, x, row), rf = read(referenceFine, x, row);
            float f = (a * tc + (1 - a) * tf) / (a * rc + (1 - a) * rf);
            if (std::fabs(f) < 1e-5f) f = 1e-5f;
            px[channel] = ClampRound(px[channel] / f);
        }
    }
}

int TIppiImage::AdjustLevelsWithAlpha(TIppiImage& reference) {
    if (mode != TIM_RGBA_8U) return -1;
    if (!HasPixels()) return 0;
    if (!reference.HasPixels()) return -1;

    const float fineSigma = static_cast<float>(width) * 0.083333336f;
    const float coarseSigma = static_cast<float>(width) / 5;
    TIppiImage referenceFine, targetFine, referenceCoarse, targetCoarse;
    ApplyGaussianBlurAC4R(reference, referenceFine, fineSigma);
    ApplyGaussianBlurAC4R(*this, targetFine, fineSigma);
    ApplyGaussianBlurAC4R(reference, referenceCoarse, coarseSigma);
    ApplyGaussianBlurAC4R(*this, targetCoarse, coarseSigma);
    for (int c = 0; c < 3; ++c)
        AdjustLevelsWithAlphaSingleChannel(reference, *this, c, 0.0f, referenceFine, targetFine, referenceCoarse,
                                           targetCoarse);
    // Harden the alpha edge.
    for (int row = 0; row < height; ++row) {
        uint8_t* px = data + int64_t(row) * step;
        for (int x = 0; x < width; ++x, px += 4) px[3] = ClampRound(px[3] * 3.375f);
    }
    return 0;
}

void TIppiImage::AdjustLevelsSingleChannel(TIppiImage& reference, TIppiImage& target, int channel) {
    if (!IsEightBit(reference.mode) || !IsEightBit(target.mode)) return;
    if (!reference.HasPixels() || !target.HasPixels()) return;
    const int W = reference.width, H = reference.height;
    if (target.width != W || target.height != H) return;
    const int refBytes = BytesPerPixel(reference.mode), tgtBytes = BytesPerPixel(target.mode);
    if (channel < 0 || channel >= refBytes || channel >= tgtBytes) return;

    const int x0 = W / 3, x1 = static_cast<int>(2 * int64_t(W) / 3);
    const int y0 = H / 3, y1 = static_cast<int>(2 * int64_t(H) / 3);
    int64_t refSum = 0, tgtSum = 0, count = 0;
    for (int y = y0; y <= y1; ++y) {
        const uint8_t* r = reference.PictureRow(y);
        const uint8_t* t = target.PictureRow(y);
        for (int x = x0; x <= x1; ++x) {
            refSum += r[int64_t(x) * refBytes + channel];
            tgtSum += t[int64_t(x) * tgtBytes + channel];
            ++count;
        }
    }
    if (count == 0) count = 1;
    int64_t refMean = refSum / count, tgtMean = tgtSum / count;
    if (refMean < 2) refMean = 1;
    if (tgtMean < 2) tgtMean = 1;
    const float f = static_cast<float>(tgtMean) / static_cast<float>(refMean);
    for (int row = 0; row < H; ++row) {
        uint8_t* t = target.data + int64_t(row) * target.step + channel;
        for (int x = 0; x < W; ++x) t[int64_t(x) * tgtBytes] = ClampRound(t[int64_t(x) * tgtBytes] / f);
    }
}

void TIppiImage::AdjustLevelsSingleChannelTest(TIppiImage& reference, int channel) {
    AdjustLevelsSingleChannel(reference, *this, channel);
}

void TIppiImage::AdjustLevelsWith(TIppiImage& reference) {
    AdjustLevelsSingleChannel(reference, *this, 0);
    if (mode == TIM_RGB_8U || mode == TIM_RGBA_8U) {
        AdjustLevelsSingleChannel(reference, *this, 1);
        AdjustLevelsSingleChannel(reference, *this, 2);
    }
}
