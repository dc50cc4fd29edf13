#include "classical/hmax_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "pool/parallel_for.h"

namespace classical {

void build_filter(float* out, int side, int o, float lambda, Profile profile, FFTbuf* fft) {
    const size_t n = size_t(side) * side;
    std::fill(out, out + n, 0.0f);
    if (!(lambda > 0.0f) || !std::isfinite(lambda)) return;
    const float theta = float(o) * 3.1415927f * 0.125f;
    const float s = std::sin(theta), c = std::cos(theta);
    std::vector<char> inside(n, 0);
    float sum = 0.0f;
    int count = 0;
    for (int l = 0; l < side; ++l)
        for (int k = 0; k < side; ++k) {
            const float dx = float(k - side / 2), dy = float(l - side / 2);
            const float u0 = dy * c - dx * s, u1 = dx * c + dy * s;
            if (double(u0) * u0 + double(u1) * u1 > double(lambda) * lambda) continue;
            float v;
            if (profile == Profile::Cosine) {
                v = float(std::cos(6.2831854820251465 / lambda * u1));
            } else {
                const float t = std::fabs(4.0f * u1 / lambda);
                v = std::fabs(u1) < lambda / 2 ? 1.0f - t : t - 3.0f;
            }
            const int row = ((l - side / 2) % side + side) % side, col = ((k - side / 2) % side + side) % side;
            const size_t at = size_t(row) * side + col;
            out[at] = v;
            inside[at] = 1;
            sum += v;
            ++count;
        }
    if (count == 0) return;
    const double mean = double(sum) / count;
    float squares = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        if (inside[i]) out[i] = float(out[i] - mean);
        squares += out[i] * out[i];
    }
    if (!(squares > 0.0f) || !std::isfinite(squares)) {
        std::fill(out, out + n, 0.0f);
        return;
    }
    for (size_t i = 0; i < n; ++i) out[i] /= squares;
    FFTFwd_RToPack(out, side * 4, fft);
}

int build_disk(float* out, int side, double radius2, FFTbuf* fft) {
    std::fill(out, out + size_t(side) * side, 0.0f);
    int count = 0;
    for (int l = 0; l < side; ++l)
        for (int k = 0; k < side; ++k) {
            const int dx = k - side / 2, dy = l - side / 2;
            if (double(dx) * dx + double(dy) * dy > radius2) continue;
            const int row = (dy % side + side) % side, col = (dx % side + side) % side;
            out[size_t(row) * side + col] = 1.0f;
            ++count;
        }
    FFTFwd_RToPack(out, side * 4, fft);
    return count;
}

void local_max(const float* src, float* dst, int side, int w) {
    const size_t n = size_t(side) * side;
    if (w < 1) {
        std::fill(dst, dst + n, 0.0f);
        return;
    }
    // Window of cell x: x - w/2 .. x - w/2 + w - 1. Maps are padded with
    // zeros so that the inner loops run without bounds checks.
    const int before = w / 2, padded = side + w;
    std::vector<float> row(size_t(padded), 0.0f), rows(size_t(padded) * side, 0.0f);
    for (int y = 0; y < side; ++y) {
        std::copy(src + size_t(y) * side, src + size_t(y + 1) * side, row.begin() + before);
        float* out = &rows[size_t(y + before) * side];
        for (int x = 0; x < side; ++x) out[x] = row[x];
        for (int k = 1; k < w; ++k)
            for (int x = 0; x < side; ++x) out[x] = std::max(out[x], row[x + k]);
    }
    for (int y = 0; y < side; ++y) {
        float* out = dst + size_t(y) * side;
        const float* first = &rows[size_t(y) * side];
        for (int x = 0; x < side; ++x) out[x] = first[x];
        for (int k = 1; k < w; ++k) {
            const float* r = first + size_t(k) * side;
            for (int x = 0; x < side; ++x) out[x] = std::max(out[x], r[x]);
        }
    }
}

void set_patch(const unsigned char* pixels, int width, int height, int side, float* image, float* imageSquared) {
    if (!pixels || width < 1 || height < 1) return;
    const long long n = std::min<long long>((long long)width * height, (long long)side * side);
    for (long long i = 0; i < n; ++i) {
        image[i] = pixels[i] * 0.00390625f;
        imageSquared[i] = image[i] * image[i];
    }
}

void apply_s1(const S1Job& job) {
    const int side = job.side;
    const size_t n = size_t(side) * side;
    FFTFwd_RToPack(job.image, side * 4, job.fft);
    FFTFwd_RToPack(job.imageSquared, side * 4, job.fft);
    std::vector<float> S(n), Q(n);
    for (int s = 0; s < job.scales; ++s) {
        MulPack(job.image, job.disk(s), S.data(), side, side);
        MulPack(job.imageSquared, job.disk(s), Q.data(), side, side);
        FFTInv_PackToR(S.data(), side * 4, job.fft);
        FFTInv_PackToR(Q.data(), side * 4, job.fft);
        const int N = job.diskCount(s);
        for (size_t i = 0; i < n; ++i) {
            const float e = N > 0 ? Q[i] - S[i] * S[i] / float(N) : Q[i];
            job.energy[i] = e > 0.000001f ? e : 0.000001f;
        }
        struct _TaskRunner_ : mt_Task {
            const S1Job& job;
            int s;
            _TaskRunner_(const S1Job& j, int scale) : job(j), s(scale) {}
            void run(int o) override {
                const size_t n = size_t(job.side) * job.side;
                float* out = job.s1(o, s);
                MulPack(job.image, job.filter(o, s), out, job.side, job.side);
                FFTInv_PackToR(out, job.side * 4, job.fft);
                for (size_t i = 0; i < n; ++i) {
                    const float a = std::fabs(out[i]);
                    out[i] = (!job.divideAboveFloor || job.energy[i] > 0.000001f) ? a / job.energy[i] : a;
                }
            }
        } runner(job, s);
        if (job.parallel)
            runner.execute(0, 8);
        else
            for (int o = 0; o < 8; ++o) runner.run(o);
    }
}

namespace {

struct BuiltinTables {
    std::vector<float> filters;  // 16 spectra
    std::vector<float> disks;    // 2 spectra
    int counts[2] = {0, 0};
};

const BuiltinTables& builtin() {
    static BuiltinTables tables;
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr int side = 128;
        const size_t n = size_t(side) * side;
        FFTbuf* fft = nullptr;
        FFTInitAlloc(side, side, &fft);
        tables.filters.assign(16 * n, 0.0f);
        tables.disks.assign(2 * n, 0.0f);
        const float lambdas[2] = {3.5f, 5.6f};
        for (int s = 0; s < 2; ++s) {
            for (int o = 0; o < 8; ++o)
                build_filter(&tables.filters[(o + 8 * s) * n], side, o, lambdas[s], Profile::Cosine, fft);
            tables.counts[s] = build_disk(&tables.disks[s * n], side, double(lambdas[s]) * lambdas[s], fft);
        }
        FFTFree(&fft);
    });
    return tables;
}

}  // namespace

const float* s1_filter_table(int index) { return &builtin().filters[size_t(index) * 128 * 128]; }
const float* gaussian_filter_table(int index) { return &builtin().disks[size_t(index) * 128 * 128]; }
int gaussian_filter_count(int index) { return builtin().counts[index]; }

}  // namespace classical
