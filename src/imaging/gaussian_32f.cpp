// Gaussian filter of a one-channel float image with a constant border of 0.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "imaging/filter_line.h"
#include "imaging/imaging.h"

namespace imaging {

namespace {

inline const float* FloatRow(const float* base, int step, int row) {
    return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(base) + static_cast<ptrdiff_t>(step) * row);
}
inline float* FloatRow(float* base, int step, int row) {
    return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(base) + static_cast<ptrdiff_t>(step) * row);
}

// Normalised weights of an odd kernel of kernelSize taps, cut to at most
// `reach` taps each side of the centre (taps further out can only meet the
// zero border). A sigma that is zero, negative or not finite gives the
// identity kernel. Taps beyond 40 sigma are below float resolution and are
// left out of the normalisation, so a huge kernel size costs no memory.
std::vector<float> GaussianTaps(int kernelSize, float sigma, int reach) {
    const int radius = kernelSize / 2;
    const int kept = std::min(radius, reach);
    std::vector<float> taps(static_cast<size_t>(2 * kept + 1), 0.0f);
    if (!(sigma > 1e-6f) || !std::isfinite(sigma)) {
        taps[static_cast<size_t>(kept)] = 1.0f;
        return taps;
    }
    const double twoSigma2 = 2.0 * double(sigma) * double(sigma);
    const int significant = static_cast<int>(std::min<double>(radius, 40.0 * sigma + 1));
    double sum = 0;
    for (int t = -significant; t <= significant; ++t) sum += std::exp(-double(t) * t / twoSigma2);
    for (int t = -kept; t <= kept; ++t)
        taps[static_cast<size_t>(t + kept)] = static_cast<float>(std::exp(-double(t) * t / twoSigma2) / sum);
    return taps;
}

}  // namespace

int gaussian_32f_c1(const float* src, int srcStep, float* dst, int dstStep, Size roi, int kernelSize, float sigma) {
    if (roi.width < 1 || roi.height < 1) return kStatusSizeError;
    if (kernelSize < 1 || (kernelSize & 1) == 0) return kStatusBadArgument;
    const int w = roi.width, h = roi.height;
    const std::vector<float> taps = GaussianTaps(kernelSize, sigma, std::max(w, h) - 1);
    const int radius = static_cast<int>(taps.size() / 2);

    // Horizontal pass into a packed scratch image, through rows padded with
    // zeros on both sides; then the vertical pass, where rows outside the
    // image are zero and are left out.
    std::vector<float> across(static_cast<size_t>(w) * h);
    std::vector<float> padded(static_cast<size_t>(w) + 2 * static_cast<size_t>(radius), 0.0f);
    for (int r = 0; r < h; ++r) {
        const float* in = FloatRow(src, srcStep, r);
        std::copy(in, in + w, padded.begin() + radius);
        detail::filter_line(padded.data(), 1, taps.data(), static_cast<int>(taps.size()),
                            &across[static_cast<size_t>(r) * w], w);
    }
    for (int r = 0; r < h; ++r) {
        const int first = std::max(0, r - radius), last = std::min(h - 1, r + radius);
        detail::filter_line(&across[static_cast<size_t>(first) * w], w, taps.data() + (first - r + radius),
                            last - first + 1, FloatRow(dst, dstStep, r), w);
    }
    return kStatusOk;
}

int gaussian_32f_c1_replicate(const float* src, int srcStep, float* dst, int dstStep, Size roi, int kernelSize,
                              float sigma) {
    if (roi.width < 1 || roi.height < 1) return kStatusSizeError;
    if (kernelSize < 1 || (kernelSize & 1) == 0) return kStatusBadArgument;
    const int w = roi.width, h = roi.height;
    const std::vector<float> taps = GaussianTaps(kernelSize, sigma, kernelSize / 2);
    const int radius = static_cast<int>(taps.size() / 2);

    // Horizontal pass into a scratch image with `radius` copies of the edge
    // rows above and below, through rows padded with their edge pixels;
    // then the vertical pass over that taller image.
    const size_t rows = static_cast<size_t>(h) + 2 * static_cast<size_t>(radius);
    std::vector<float> across(rows * static_cast<size_t>(w));
    std::vector<float> padded(static_cast<size_t>(w) + 2 * static_cast<size_t>(radius));
    for (int r = 0; r < h; ++r) {
        const float* in = FloatRow(src, srcStep, r);
        std::fill(padded.begin(), padded.begin() + radius, in[0]);
        std::copy(in, in + w, padded.begin() + radius);
        std::fill(padded.begin() + radius + w, padded.end(), in[w - 1]);
        detail::filter_line(padded.data(), 1, taps.data(), static_cast<int>(taps.size()),
                            &across[(static_cast<size_t>(r) + radius) * w], w);
    }
    for (int r = 0; r < radius; ++r) {
        std::copy_n(&across[static_cast<size_t>(radius) * w], w, &across[static_cast<size_t>(r) * w]);
        std::copy_n(&across[(static_cast<size_t>(radius) + h - 1) * w], w,
                    &across[(static_cast<size_t>(radius) + h + r) * w]);
    }
    for (int r = 0; r < h; ++r)
        detail::filter_line(&across[static_cast<size_t>(r) * w], w, taps.data(), static_cast<int>(taps.size()),
                            FloatRow(dst, dstStep, r), w);
    return kStatusOk;
}

}  // namespace imaging
