// Integral and squared-integral images, plain and of a nearest-neighbour
// rescaled source, and the standard deviation of a sliding rectangle.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "zeva.hpp"

namespace {

// The status every entry point below returns for any invalid argument.
constexpr int kBadArgument = -3;

// Accumulates rows of the (virtual) source given by `pixel(x, y)`.
template <class Pixel>
void accumulate(int W, int H, float* sum, int sumStep, double* sqsum, int sqsumStep, float val, double valSqr,
                bool floatFirstRow, Pixel pixel) {
    // Row 0 and column 0 of both tables hold the seeds, so sum[r][c] is val plus the sum of the r
    // x c pixels above and to the left. For example, pixels 3 and 4 with val 0 give a second row
    // of 0, 3, 7 and squares of 0, 9, 25.
    for (int c = 0; c <= W; ++c) {
        sum[c] = val;
        sqsum[c] = valSqr;
    }
    for (int r = 0; r < H; ++r) {
        const float* up = sum + int64_t(r) * sumStep;
        const double* sqUp = sqsum + int64_t(r) * sqsumStep;
        float* s = sum + int64_t(r + 1) * sumStep;
        double* q = sqsum + int64_t(r + 1) * sqsumStep;
        s[0] = val;
        q[0] = valSqr;
        float run = 0;
        // With floatFirstRow, the first pixel row sums its squares in float and rounds each entry
        // to float; every other row sums its squares in double.
        if (floatFirstRow && r == 0) {
            float sqRun = 0;
            for (int c = 0; c < W; ++c) {
                const int p = pixel(c, r);
                run += float(p);
                sqRun += float(p * p);
                s[c + 1] = up[c + 1] + run;
                q[c + 1] = double(float(sqUp[c + 1]) + sqRun);
            }
            continue;
        }
        double sqRun = 0;
        for (int c = 0; c < W; ++c) {
            const int p = pixel(c, r);
            run += float(p);
            sqRun += double(p * p);
            s[c + 1] = up[c + 1] + run;
            q[c + 1] = sqUp[c + 1] + sqRun;
        }
    }
}

}  // namespace

int SqrIntegral(const unsigned char* src, int srcStep, float* sum, int sumStep, double* sqsum, int sqsumStep,
                int width, int height, float val, double valSqr) {
    // Steps count elements, not bytes. Each table needs width + 1 columns (hence width < step) and
    // height + 1 rows.
    if (srcStep <= 0 || !src || !sum || !sqsum || width <= 0 || width >= sumStep || width >= sqsumStep ||
        height <= 0)
        return kBadArgument;
    accumulate(width, height, sum, sumStep, sqsum, sqsumStep, val, valSqr, false,
               [&](int x, int y) { return int(src[int64_t(y) * srcStep + x]); });
    return 0;
}

int SqrIntegral_new(const unsigned char* src, int srcStep, float* sum, int sumStep, double* sqsum, int sqsumStep,
                    int width, int height, float val, double valSqr, double scale) {
    if (srcStep <= 0 || !src || !sum || !sqsum || width <= 0 || height <= 0 || !(scale > 0) || !std::isfinite(scale))
        return kBadArgument;
    // The virtual source is (width - 1) * scale + 1 wide, truncated: width 5 gives W 9 at scale 2
    // and W 3 at scale 0.5.
    const double vw = (width - 1) * scale + 1, vh = (height - 1) * scale + 1;
    if (vw >= double(std::numeric_limits<int>::max()) || vh >= double(std::numeric_limits<int>::max()))
        return kBadArgument;
    const int W = int(vw), H = int(vh);
    if (W >= sumStep || W >= sqsumStep) return kBadArgument;
    std::vector<int> index(size_t(W > H ? W : H));
    // Virtual coordinate j reads source index trunc(j / scale), so at scale 2 columns 0..8 read
    // 0,0,1,1,2,2,3,3,4. The vector is sized by the larger side so it serves both axes.
    for (size_t j = 0; j < index.size(); ++j) index[j] = int(double(j) / scale);
    accumulate(W, H, sum, sumStep, sqsum, sqsumStep, val, valSqr, true, [&](int x, int y) {
        // The clamp keeps a read within the source when rounding in the division lands one past
        // the last pixel.
        const int sx = index[size_t(x)] < width ? index[size_t(x)] : width - 1;
        const int sy = index[size_t(y)] < height ? index[size_t(y)] : height - 1;
        return int(src[int64_t(sy) * srcStep + sx]);
    });
    return 0;
}

// Output pixel (x, y) covers the rectWidth x rectHeight window whose top-left table corner is (x +
// rectX, y + rectY). S and Q come from four corner reads each, and the result is sqrt(Q * A - S *
// S) / A, which equals sqrt(Q / A - (S / A)^2).
int RectStdDev(const float* sum, int sumStep, const double* sqsum, int sqsumStep, float* dst, int dstStep, int width,
               int height, int rectX, int rectY, int rectWidth, int rectHeight) {
    if (!sum || !sqsum || !dst || rectX < 0 || rectY < 0 || width <= 0 || height <= 0 || rectWidth <= 0 ||
        rectHeight <= 0 || dstStep < width)
        return kBadArgument;
    const int64_t extent = int64_t(width) + rectX + rectWidth;
    // The last column read is extent - 1. Rows are not checked: both tables need height + rectY +
    // rectHeight rows.
    if (sumStep < extent || sqsumStep < extent) return kBadArgument;
    const double A = double(rectWidth) * rectHeight;
    for (int y = 0; y < height; ++y) {
        const int64_t y0 = int64_t(y) + rectY, y1 = y0 + rectHeight;
        const float* s0 = sum + y0 * sumStep;
        const float* s1 = sum + y1 * sumStep;
        const double* q0 = sqsum + y0 * sqsumStep;
        const double* q1 = sqsum + y1 * sqsumStep;
        float* d = dst + int64_t(y) * dstStep;
        for (int x = 0; x < width; ++x) {
            const int x0 = x + rectX, x1 = x0 + rectWidth;
            const float S = s1[x1] + s0[x0] - s0[x1] - s1[x0];
            const double Q = q1[x1] + q0[x0] - q0[x1] - q1[x0];
            // For example, a 1 x 2 window over pixels 3 and 5 gives A 2, S 8, Q 34 and V 68 - 64 =
            // 4, so the deviation is 2 / 2 = 1.
            const double V = Q * A - double(S) * double(S);
            // Rounding can make V slightly negative: that is a deviation of 0.
            d[x] = V > 0 ? float(std::sqrt(V) / A) : 0.0f;
        }
    }
    return 0;
}
