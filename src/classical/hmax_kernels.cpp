#include "classical/hmax_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "pool/never_destroyed.h"
#include "pool/page_memory.h"
#include "pool/parallel_for.h"
#include "pool/resettable_once.h"
#include "pool/thread_store.h"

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

namespace {

// In place: buf[i] = max(buf[i .. i + w - 1]) for i = 0 .. items - w, each
// item `lanes` floats wide. Windows double in width (1, 2, 4, ..) and the
// last step joins two overlapping ones, so a window costs about log2(w)
// maxima instead of w - 1. Reads run ahead of writes, so in place is safe.
void window_max(float* buf, int items, int lanes, int w) {
    int k = 1;
    for (; 2 * k <= w; k *= 2) {
        const size_t count = size_t(items - 2 * k + 1) * lanes, shift = size_t(k) * lanes;
        for (size_t i = 0; i < count; ++i) buf[i] = std::max(buf[i], buf[i + shift]);
    }
    if (k < w) {
        const size_t count = size_t(items - w + 1) * lanes, shift = size_t(w - k) * lanes;
        for (size_t i = 0; i < count; ++i) buf[i] = std::max(buf[i], buf[i + shift]);
    }
}

}  // namespace

void local_max_rows(const float* src, float* dst, int side, int w, int firstRow, int endRow) {
    const size_t n = size_t(endRow - firstRow) * side;
    if (w < 1) {
        std::fill(dst, dst + n, 0.0f);
        return;
    }
    // From 2 side on, every window covers the map and cells outside it: a
    // wider one gives the same maxima.
    w = std::min(w, 2 * side);
    // Window of cell x: x - w/2 .. x - w/2 + w - 1; cells outside the map are
    // zero padding. Rows first, for the source rows the output rows' windows
    // reach (padded rows stay zero), then columns.
    const int before = w / 2, items = side + w - 1, rowItems = endRow - firstRow + w - 1;
    struct Scratch {
        page_memory::Vector<float> row, rows;
    };
    static zeva::ThreadLocal<Scratch> mine;
    auto& [row, rows] = mine.get();
    row.assign(size_t(items), 0.0f);
    rows.assign(size_t(rowItems) * side, 0.0f);
    for (int r = 0; r < rowItems; ++r) {
        const int y = firstRow - before + r;
        if (y < 0 || y >= side) continue;
        std::copy(src + size_t(y) * side, src + size_t(y + 1) * side, row.begin() + before);
        window_max(row.data(), items, 1, w);
        std::copy(row.begin(), row.begin() + side, rows.begin() + size_t(r) * side);
        std::fill(row.begin(), row.end(), 0.0f);
    }
    window_max(rows.data(), rowItems, side, w);
    std::copy(rows.begin(), rows.begin() + n, dst);
}

void local_max(const float* src, float* dst, int side, int w) { local_max_rows(src, dst, side, w, 0, side); }

void set_patch(const unsigned char* pixels, int width, int height, int side, float* image, float* imageSquared) {
    if (!pixels || width < 1 || height < 1) return;
    const long long n = std::min<long long>((long long)width * height, (long long)side * side);
    for (long long i = 0; i < n; ++i) {
        image[i] = pixels[i] * 0.00390625f;
        imageSquared[i] = image[i] * image[i];
    }
}

namespace {

// Sums of image and imageSquared over the disk dx^2 + dy^2 <= radius2 (dx, dy
// in -side/2 .. side/2 - 1) around every cell, wrapping at the edges: the
// circular convolution with the disk mask, computed directly. Each disk row
// is a run of columns, summed from the prefix sums of its source row. Sums
// run in double, which holds the sums of byte patches (multiples of 1/256
// and of 1/65536) exactly. Returns the disk's number of cells.
int disk_sums(const float* image, const float* imageSquared, int side, double radius2, page_memory::Vector<double>& S,
              page_memory::Vector<double>& Q) {
    const int half = side / 2;
    std::vector<int> rowOffsets, firstCol, lastCol;  // per disk row: dy, dx from .. to
    int count = 0;
    for (int dy = -half; dy < side - half; ++dy) {
        int lo = side, hi = -side;
        for (int dx = -half; dx < side - half; ++dx)
            if (double(dx) * dx + double(dy) * dy <= radius2) lo = std::min(lo, dx), hi = std::max(hi, dx);
        if (lo > hi) continue;
        rowOffsets.push_back(dy);
        firstCol.push_back(lo);
        lastCol.push_back(hi);
        count += hi - lo + 1;
    }
    const size_t n = size_t(side) * side;
    S.assign(n, 0.0);
    Q.assign(n, 0.0);
    // Prefix sums over the source row repeated three times, so that every
    // run x - hi .. x - lo is one difference: P[side + x - lo + 1] - P[side + x - hi].
    std::vector<double> ps(size_t(3 * side + 1)), pq(size_t(3 * side + 1));
    for (int sr = 0; sr < side; ++sr) {
        const float* a = image + size_t(sr) * side;
        const float* b = imageSquared + size_t(sr) * side;
        ps[0] = pq[0] = 0.0;
        for (int copy = 0, i = 0; copy < 3; ++copy)
            for (int k = 0; k < side; ++k, ++i) {
                ps[size_t(i) + 1] = ps[size_t(i)] + a[k];
                pq[size_t(i) + 1] = pq[size_t(i)] + b[k];
            }
        for (size_t r = 0; r < rowOffsets.size(); ++r) {
            // Source row sr feeds target row sr + dy.
            const int y = ((sr + rowOffsets[r]) % side + side) % side;
            double* __restrict sy = &S[size_t(y) * side];
            double* __restrict qy = &Q[size_t(y) * side];
            const double* __restrict hiS = &ps[size_t(side - firstCol[r] + 1)];
            const double* __restrict loS = &ps[size_t(side - lastCol[r])];
            const double* __restrict hiQ = &pq[size_t(side - firstCol[r] + 1)];
            const double* __restrict loQ = &pq[size_t(side - lastCol[r])];
            for (int x = 0; x < side; ++x) {
                sy[x] += hiS[x] - loS[x];
                qy[x] += hiQ[x] - loQ[x];
            }
        }
    }
    return count;
}

}  // namespace

void disk_energy(const float* image, const float* imageSquared, int side, double radius2, float* energy) {
    struct Sums {
        page_memory::Vector<double> S, Q;
    };
    static zeva::ThreadLocal<Sums> mine;  // no loop runs while they are in use
    auto& [S, Q] = mine.get();
    const int N = disk_sums(image, imageSquared, side, radius2, S, Q);
    for (size_t i = 0; i < size_t(side) * side; ++i) {
        const float v = float(N > 0 ? Q[i] - S[i] * S[i] / double(N) : Q[i]);
        energy[i] = v > 0.000001f ? v : 0.000001f;
    }
}

void apply_s1(const S1Job& job) {
    const int side = job.side;
    const size_t n = size_t(side) * side;
    // Energies of every scale first, then one parallel loop over all maps.
    std::vector<float> energies(size_t(job.scales) * n);
    if (job.diskRadius2) {
        // The patch's spectrum and the energy of each scale are independent
        // tasks; the energies read a copy of the patch.
        const std::vector<float> patch(job.image, job.image + n);
        struct _TaskRunner_ : mt_Task {
            const S1Job& job;
            const float* patch;
            float* energies;
            _TaskRunner_(const S1Job& j, const float* p, float* e) : job(j), patch(p), energies(e) {}
            void run(int task) override {
                if (task == 0) {
                    FFTFwd_RToPack(job.image, job.side * 4, job.fft);
                    return;
                }
                const int s = task - 1;
                disk_energy(patch, job.imageSquared, job.side, job.diskRadius2(s),
                            energies + size_t(s) * job.side * job.side);
            }
        } runner(job, patch.data(), energies.data());
        if (job.parallel)
            runner.execute(0, 1 + job.scales);
        else
            for (int t = 0; t <= job.scales; ++t) runner.run(t);
    } else {
        FFTFwd_RToPack(job.image, side * 4, job.fft);
        FFTFwd_RToPack(job.imageSquared, side * 4, job.fft);
        std::vector<float> S(n), Q(n);
        for (int s = 0; s < job.scales; ++s) {
            MulPack(job.image, job.disk(s), S.data(), side, side);
            MulPack(job.imageSquared, job.disk(s), Q.data(), side, side);
            FFTInv_PackToR(S.data(), side * 4, job.fft);
            FFTInv_PackToR(Q.data(), side * 4, job.fft);
            const int N = job.diskCount(s);
            float* e = &energies[size_t(s) * n];
            for (size_t i = 0; i < n; ++i) {
                const float v = N > 0 ? Q[i] - S[i] * S[i] / float(N) : Q[i];
                e[i] = v > 0.000001f ? v : 0.000001f;
            }
        }
    }
    struct _TaskRunner_ : mt_Task {
        const S1Job& job;
        const float* energies;
        _TaskRunner_(const S1Job& j, const float* e) : job(j), energies(e) {}
        void run(int task) override {
            const int o = task % 8, s = task / 8;
            const size_t n = size_t(job.side) * job.side;
            const float* __restrict energy = energies + size_t(s) * n;
            float* __restrict out = job.s1(o, s);
            MulPack(job.image, job.filter(o, s), out, job.side, job.side);
            FFTInv_PackToR(out, job.side * 4, job.fft);
            if (job.divideAboveFloor) {
                for (size_t i = 0; i < n; ++i) {
                    const float a = std::fabs(out[i]);
                    out[i] = energy[i] > 0.000001f ? a / energy[i] : a;
                }
            } else {
                for (size_t i = 0; i < n; ++i) out[i] = std::fabs(out[i]) / energy[i];
            }
        }
    } runner(job, energies.data());
    if (job.parallel)
        runner.execute(0, 8 * job.scales);
    else
        for (int t = 0; t < 8 * job.scales; ++t) runner.run(t);
    // The energy field keeps the last scale's, as when the scales ran in turn.
    std::copy(energies.end() - ptrdiff_t(n), energies.end(), job.energy);
}

namespace {

struct BuiltinTables {
    zeva::ResettableOnce once;
    std::vector<float> filters;  // 16 spectra
    std::vector<float> disks;    // 2 spectra
    int counts[2] = {0, 0};
};

BuiltinTables& builtin_storage() {
    static zeva::NeverDestroyed<BuiltinTables> tables;  // a feature may run during exit
    return tables.value;
}

const BuiltinTables& builtin() {
    BuiltinTables& tables = builtin_storage();
    tables.once.call([&] {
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

void release_hmax_tables() {
    BuiltinTables& tables = builtin_storage();
    tables.once.reset();
    std::vector<float>().swap(tables.filters);
    std::vector<float>().swap(tables.disks);
}

const float* s1_filter_table(int index) { return &builtin().filters[size_t(index) * 128 * 128]; }
const float* gaussian_filter_table(int index) { return &builtin().disks[size_t(index) * 128 * 128]; }
int gaussian_filter_count(int index) { return builtin().counts[index]; }

}  // namespace classical
