// Colour operations of TIppiImage: level matching (by the mean of a central
// block, and by local means with alpha for colour-matched pasting), the
// alpha-aware Gaussian blur behind it, alpha compositing and AddAlpha.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "image/blur_kernel.h"
#include "image/ippi_image.h"
#include "pool/parallel_for.h"

namespace {

// Nearest integer, ties to even, clamped to 0..255. Adding and taking away
// 2^23 rounds a float below 2^23 to an integer in the current (nearest,
// ties to even) rounding mode, without a library call.
inline uint8_t ClampRound(float v) {
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    const float r = (v + 8388608.0f) - 8388608.0f;
    return static_cast<uint8_t>(r);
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
    // R, G and B as float planes: the values of an RGBA image, zeros for any
    // other mode (as its float conversion gives).
    const size_t planeSize = w > 0 && h > 0 ? static_cast<size_t>(w) * static_cast<size_t>(h) : 0;
    std::vector<float> planes(3 * planeSize, 0.0f);
    if (src.mode == TIM_RGBA_8U && src.HasPixels()) {
        for (int row = 0; row < h; ++row) {
            const uint8_t* in = src.data + int64_t(row) * src.step;
            float* r = &planes[row * size_t(w)];
            float* g = r + planeSize;
            float* b = g + planeSize;
            for (int x = 0; x < w; ++x, in += 4) {
                r[x] = in[0];
                g[x] = in[1];
                b[x] = in[2];
            }
        }
    }
    dst.FreeImage();
    dst.mode = TIM_RGBA_32F;
    if (!dst.AllocNew(w, h) || planeSize == 0) return;

    const int planeStep = w * static_cast<int>(sizeof(float));
    const imaging::Size roi{w, h};
    const int kernelSize = BlurKernelSize(sigma);
    float* const channel[3] = {&planes[0], &planes[planeSize], &planes[2 * planeSize]};
    // The three channels in parallel.
    struct _TaskRunner_ : mt_Task {
        float* const* channel;
        int planeStep, kernelSize;
        imaging::Size roi;
        float sigma;
        _TaskRunner_(float* const* c, int step, int k, imaging::Size r, float s)
            : channel(c), planeStep(step), kernelSize(k), roi(r), sigma(s) {}
        void run(int c) override {
            imaging::gaussian_32f_c1(channel[c], planeStep, channel[c], planeStep, roi, kernelSize, sigma);
        }
    } filters(channel, planeStep, kernelSize, roi, sigma);
    filters.execute(0, 3);
    imaging::merge_c3_zero_32f(channel, planeStep, reinterpret_cast<float*>(dst.data), dst.step, roi);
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

namespace {

// Channels first..last of an RGBA target scaled by the local level ratio
// of the four blurs (TIM_RGBA_32F), pixel by pixel; a blur smaller than the
// target is read at its last column and row. The target's rows as far as
// the reference reaches.
void AdjustChannels(TIppiImage& reference, TIppiImage& target, int first, int last, TIppiImage& referenceFine,
                    TIppiImage& targetFine, TIppiImage& referenceCoarse, TIppiImage& targetCoarse) {
    TIppiImage* blurs[4] = {&targetCoarse, &targetFine, &referenceCoarse, &referenceFine};
    for (TIppiImage* b : blurs)
        if (b->mode != TIM_RGBA_32F || !b->HasPixels()) return;
    const int rows = std::min(target.height, reference.height);
    for (int row = 0; row < rows; ++row) {
        const float* line[4];
        int lastColumn[4];
        for (int b = 0; b < 4; ++b) {
            line[b] = reinterpret_cast<const float*>(blurs[b]->data + int64_t(std::min(row, blurs[b]->height - 1)) * blurs[b]->step);
            lastColumn[b] = blurs[b]->width - 1;
        }
        uint8_t* px = target.data + int64_t(row) * target.step;
        for (int x = 0; x < target.width; ++x, px += 4) {
            const float a = px[3] / 255.0f;
            for (int c = first; c <= last; ++c) {
                float v[4];
                for (int b = 0; b < 4; ++b) {
                    const float value = line[b][int64_t(std::min(x, lastColumn[b])) * 4 + c];
                    v[b] = std::fabs(value) < 1e-5f ? 1e-5f : value;
                }
                // v: target coarse, target fine, reference coarse, reference fine.
                float f = (a * v[0] + (1 - a) * v[1]) / (a * v[2] + (1 - a) * v[3]);
                if (std::fabs(f) < 1e-5f) f = 1e-5f;
                px[c] = ClampRound(px[c] / f);
            }
        }
    }
}

}  // namespace

void TIppiImage::AdjustLevelsWithAlphaSingleChannel(TIppiImage& reference, TIppiImage& target, int channel, float,
                                                    TIppiImage& referenceFine, TIppiImage& targetFine,
                                                    TIppiImage& referenceCoarse, TIppiImage& targetCoarse) {
    if (target.mode != TIM_RGBA_8U || channel < 0 || channel > 2 || !target.HasPixels()) return;
    AdjustChannels(reference, target, channel, channel, referenceFine, targetFine, referenceCoarse, targetCoarse);
}

int TIppiImage::AdjustLevelsWithAlpha(TIppiImage& reference) {
    if (mode != TIM_RGBA_8U) return -1;
    if (!HasPixels()) return 0;
    if (!reference.HasPixels()) return -1;

    const float fineSigma = static_cast<float>(width) * 0.083333336f;
    const float coarseSigma = static_cast<float>(width) / 5;
    TIppiImage referenceFine, targetFine, referenceCoarse, targetCoarse;
    // The four blurs in parallel (each runs its channels in parallel too).
    struct _TaskRunner_ : mt_Task {
        TIppiImage* sources[4];
        TIppiImage* blurs[4];
        float sigmas[4];
        void run(int i) override { ApplyGaussianBlurAC4R(*sources[i], *blurs[i], sigmas[i]); }
    } blurs;
    TIppiImage* sources[4] = {&reference, this, &reference, this};
    TIppiImage* outputs[4] = {&referenceFine, &targetFine, &referenceCoarse, &targetCoarse};
    const float sigmas[4] = {fineSigma, fineSigma, coarseSigma, coarseSigma};
    for (int i = 0; i < 4; ++i) {
        blurs.sources[i] = sources[i];
        blurs.blurs[i] = outputs[i];
        blurs.sigmas[i] = sigmas[i];
    }
    blurs.execute(0, 4);
    for (TIppiImage* blur : outputs)
        if (!blur->HasPixels()) return -1;  // memory was short
    // The three channels in one pass: each reads only itself and alpha.
    AdjustChannels(reference, *this, 0, 2, referenceFine, targetFine, referenceCoarse, targetCoarse);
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
