// The three HMAX feature classes: face patches with triangular-bar filters,
// eye patches with cosine filters in two bands, and face patches with the
// built-in cosine filters used by the detection framework.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "classical/hmax_kernels.h"
#include "pool/parallel_for.h"
#include "zeva.hpp"

using classical::Profile;

// The eye class reads entry s as the wavelength of scale s when it builds its filters, and squares
// it for that scale's disk. Both are fixed when CreateS1Filters runs, so a later change to this
// table takes effect only at the next build.
float eyeFilterLambda[16] = {3.5f, 4.6f, 5.6f, 6.8f, 7.9f, 9.1f, 10.3f, 11.5f,
                             12.7f, 14.1f, 15.4f, 16.8f, 18.2f, 19.7f, 21.2f, 22.8f};
float eyeFilterLambda66[16] = {3.5f, 5.6f, 4.6f, 6.8f, 7.9f, 9.1f, 10.3f, 11.5f,
                               12.7f, 14.1f, 15.4f, 16.8f, 18.2f, 19.7f, 21.2f, 22.8f};
// Width of the local-maximum window for band b in the eye class's C1 step; only entries 0 and 1
// are read.
int eyeC1FeatureWidth[8] = {8, 8, 12, 14, 16, 18, 20, 22};
// TEyeHMaxFeatures66 copies entries 0 and 1 at each ComputeC1Features call, so changes apply from
// the next call on.
int eyeC1FeatureWidth66[8] = {8, 8, 12, 14, 16, 18, 20, 22};

namespace {

// Wavelength of the triangular filters of scale s in the face class.
const float FilterLambda[16] = {5.25f, 7, 7, 7, 11, 11, 11.5f, 11.5f, 12, 12, 12.5f, 12.5f, 13, 13, 13.5f, 13.5f};
// Local-maximum window width of scale s in the face class's C1 step.
const int C1FeatureWidth[8] = {3, 8, 7, 9, 10, 11, 12, 14};
// Radius squared of scale s's disk. The same entry builds the disk spectrum and gives the direct
// disk sums in ApplyS1Filters, so both use one disk.
const double kDiskRadius2[2] = {27.5625, 49.0};  // the face class's disks
// Squared to give the disk radii of the 66 class's direct energy sums, the same radii the built-in
// disk tables are built with.
const float kLambda66[2] = {3.5f, 5.6f};          // the built-in tables' wavelengths

// Each orientation owns 16 scale slots, whatever kScales is, so slot (o, s) starts at (o * 16 + s)
// * kSide^2 floats; for example o = 1, s = 2 is slot 18.
constexpr int kSlots = 16;

// Shared construction and S1 of the two classes that build their own filters.
template <class T>
void construct(T& h) {
    constexpr size_t n = size_t(T::kSide) * T::kSide;
    // An owning instance frees filters, disks and counts in destroy; the FFT spec is made on first
    // use.
    h.sharesFilters = false;
    h.width = h.height = T::kSide;
    h.fftSpec = nullptr;
    h.filters = new float[8 * kSlots * n]();
    h.disks = new float[kSlots * n]();
    h.diskCounts = new int[T::kScales]();
    h.s1Maps = new float[8 * kSlots * n]();
    std::memset(h.image, 0, sizeof h.image);
    std::memset(h.imageSquared, 0, sizeof h.imageSquared);
    std::memset(h.energy, 0, sizeof h.energy);
    std::memset(h.c1Maps, 0, sizeof h.c1Maps);
}

template <class T>
void copy_construct(T& h, T& source) {
    // The copy shares the source's filters, disks and counts, so the source must outlive it and
    // must have built them. It gets its own S1 maps and FFT spec.
    constexpr size_t n = size_t(T::kSide) * T::kSide;
    h.sharesFilters = true;
    h.width = h.height = T::kSide;
    h.filters = source.filters;
    h.disks = source.disks;
    h.diskCounts = source.diskCounts;
    h.s1Maps = new float[8 * kSlots * n]();
    h.fftSpec = nullptr;
    FFTInitAlloc(T::kSide, T::kSide, &h.fftSpec);
    std::memset(h.image, 0, sizeof h.image);
    std::memset(h.imageSquared, 0, sizeof h.imageSquared);
    std::memset(h.energy, 0, sizeof h.energy);
    std::memset(h.c1Maps, 0, sizeof h.c1Maps);
}

// Shared buffers are freed only by the instance that allocated them.
template <class T>
void destroy(T& h) {
    delete[] h.s1Maps;
    if (h.fftSpec) FFTFree(&h.fftSpec);
    if (!h.sharesFilters) {
        delete[] h.filters;
        delete[] h.disks;
        delete[] h.diskCounts;
    }
}

template <class T>
float* filter_slot(const T& h, int o, int s) {
    return h.filters + (size_t(o) * kSlots + s) * T::kSide * T::kSide;
}
template <class T>
float* s1_slot(const T& h, int o, int s) {
    return h.s1Maps + (size_t(o) * kSlots + s) * T::kSide * T::kSide;
}

template <class T>
void apply(T& h, std::function<double(int)> diskRadius2, bool parallel, bool divideAboveFloor) {
    // Allocated here too, so ApplyS1Filters works on an instance whose spec was never made.
    if (!h.fftSpec) FFTInitAlloc(T::kSide, T::kSide, &h.fftSpec);
    classical::S1Job job{h.image, h.imageSquared, h.energy, h.fftSpec, T::kSide, T::kScales,
                         [&h](int o, int s) { return (const float*)filter_slot(h, o, s); },
                         [&h](int s) { return (const float*)(h.disks + size_t(s) * T::kSide * T::kSide); },
                         [&h](int s) { return h.diskCounts[s]; },
                         std::move(diskRadius2),
                         [&h](int o, int s) { return s1_slot(h, o, s); },
                         parallel, divideAboveFloor};
    classical::apply_s1(job);
}

}  // namespace

// ------------------------------------------------------------------ THMaxFeatures

THMaxFeatures::THMaxFeatures() { construct(*this); }
THMaxFeatures::THMaxFeatures(THMaxFeatures& source) { copy_construct(*this, source); }
THMaxFeatures::~THMaxFeatures() { destroy(*this); }

void THMaxFeatures::SetPic(unsigned char* pixels, int w, int h) {
    classical::set_patch(pixels, w, h, kSide, image, imageSquared);
}

void THMaxFeatures::CreateS1Filters() {
    if (!fftSpec) FFTInitAlloc(kSide, kSide, &fftSpec);
    for (int s = 0; s < kScales; ++s) {
        for (int o = 0; o < 8; ++o)
            classical::build_filter(filter_slot(*this, o, s), kSide, o, FilterLambda[s], Profile::Triangular, fftSpec);
        diskCounts[s] = classical::build_disk(disks + size_t(s) * kSide * kSide, kSide, kDiskRadius2[s], fftSpec);
    }
}

// The disks are fixed, so their sums are taken directly in the patch.
void THMaxFeatures::ApplyS1Filters() { apply(*this, [](int s) { return kDiskRadius2[s]; }, true, true); }

void THMaxFeatures::ComputeC1Features() {
    struct _TaskRunner_ : mt_Task {
        THMaxFeatures& h;
        explicit _TaskRunner_(THMaxFeatures& f) : h(f) {}
        void run(int task) override {
            // task = 8 s + o, so task 13 is orientation 5 of scale 1. Each task writes its own C1
            // map.
            const int o = task % 8, s = task / 8;
            classical::local_max(s1_slot(h, o, s), h.c1Maps[o][s], kSide, C1FeatureWidth[s]);
        }
    } runner(*this);
    // 8 * kScales tasks, one per orientation and scale.
    runner.execute(0, 8 * kScales);
}

// ------------------------------------------------------------------ TEyeHMaxFeatures

TEyeHMaxFeatures::TEyeHMaxFeatures() { construct(*this); }
TEyeHMaxFeatures::TEyeHMaxFeatures(TEyeHMaxFeatures& source) { copy_construct(*this, source); }
TEyeHMaxFeatures::~TEyeHMaxFeatures() { destroy(*this); }

void TEyeHMaxFeatures::SetPic(unsigned char* pixels, int w, int h) {
    classical::set_patch(pixels, w, h, kSide, image, imageSquared);
}

void TEyeHMaxFeatures::CreateS1Filters() {
    if (!fftSpec) FFTInitAlloc(kSide, kSide, &fftSpec);
    for (int s = 0; s < kScales; ++s) {
        const float lambda = eyeFilterLambda[s];
        for (int o = 0; o < 8; ++o)
            classical::build_filter(filter_slot(*this, o, s), kSide, o, lambda, Profile::Cosine, fftSpec);
        // A wavelength that is not positive and finite gives radius squared -1, which no cell
        // meets. The disk count is then 0, and apply_s1 takes the energy as Q alone.
        const double r2 = (lambda > 0.0f && std::isfinite(lambda)) ? double(lambda) * lambda : -1.0;
        diskCounts[s] = classical::build_disk(disks + size_t(s) * kSide * kSide, kSide, r2, fftSpec);
    }
}

// The disks follow the writable wavelengths as they were when the filters
// were built: they are applied from their spectra.
void TEyeHMaxFeatures::ApplyS1Filters() { apply(*this, nullptr, false, false); }

// Band b pools scales 2b and 2b + 1: their per-cell maximum goes through one local max. Each cell
// is then divided by the sum of the eight orientations' C1 values at that cell.
void TEyeHMaxFeatures::ComputeC1Features() {
    constexpr size_t n = size_t(kSide) * kSide;
    std::vector<float> m(n);
    for (int b = 0; b < 2; ++b)
        for (int o = 0; o < 8; ++o) {
            const float* a = s1_slot(*this, o, 2 * b);
            const float* c = s1_slot(*this, o, 2 * b + 1);
            // Scratch map m is reused for every band and orientation.
            for (size_t i = 0; i < n; ++i) m[i] = std::max(a[i], c[i]);
            classical::local_max(m.data(), c1Maps[o][b], kSide, eyeC1FeatureWidth[b]);
        }
    for (int b = 0; b < 2; ++b)
        for (size_t i = 0; i < n; ++i) {
            float T = 0.0f;
            for (int o = 0; o < 8; ++o) T += c1Maps[o][b][i];
            for (int o = 0; o < 8; ++o) {
                c1Maps[o][b][i] /= T;
                // Only the S1 map of scale 2b is divided; scale 2b + 1 keeps its values.
                s1_slot(*this, o, 2 * b)[i] /= T;
            }
        }
}

// ------------------------------------------------------------------ TEyeHMaxFeatures66

TEyeHMaxFeatures66::TEyeHMaxFeatures66() : width(kSide), height(kSide), fftSpec(nullptr) {
    std::memset(image, 0, sizeof image);
    std::memset(imageSquared, 0, sizeof imageSquared);
}

// The source is not read; the copy starts empty with its own FFT spec.
TEyeHMaxFeatures66::TEyeHMaxFeatures66(TEyeHMaxFeatures66&) : TEyeHMaxFeatures66() {
    FFTInitAlloc(kSide, kSide, &fftSpec);
}

TEyeHMaxFeatures66::~TEyeHMaxFeatures66() {
    if (fftSpec) FFTFree(&fftSpec);
}

void TEyeHMaxFeatures66::SetPic(unsigned char* pixels, int w, int h) {
    classical::set_patch(pixels, w, h, kSide, image, imageSquared);
}

void TEyeHMaxFeatures66::CreateS1Filters() {
    if (!fftSpec) FFTInitAlloc(kSide, kSide, &fftSpec);
}

void TEyeHMaxFeatures66::ApplyS1Filters() {
    // Makes the FFT spec if it is missing; the filter tables themselves are built on their first
    // use.
    CreateS1Filters();
    // Filter o of scale s is table o + 8 s, matching the table's layout. With diskRadius2 set, the
    // energies are taken directly in the patch.
    classical::S1Job job{image, imageSquared, energy, fftSpec, kSide, 2,
                         [](int o, int s) { return classical::s1_filter_table(o + 8 * s); },
                         [](int s) { return classical::gaussian_filter_table(s); },
                         [](int s) { return classical::gaussian_filter_count(s); },
                         [](int s) { return double(kLambda66[s]) * kLambda66[s]; },
                         [this](int o, int s) { return s1Maps[o][s]; },
                         true, false};
    classical::apply_s1(job);
}

void TEyeHMaxFeatures66::ComputeC1Features() {
    constexpr size_t n = size_t(kSide) * kSide;
    constexpr int kRowBlocks = 8, kBlockRows = kSide / kRowBlocks, kBlockCells = kBlockRows * kSide;
    // Stage 0, per scale and block of rows: the local maxima of the eight
    // orientations over the block, added into the orientation sum in
    // orientation order (the same sums at any thread count). Stage 1, per
    // map: divide and cap.
    const int widths[2] = {eyeC1FeatureWidth66[0], eyeC1FeatureWidth66[1]};
    struct _TaskRunner_ : mt_Task {
        TEyeHMaxFeatures66& h;
        const int* widths;
        int stage = 0;
        _TaskRunner_(TEyeHMaxFeatures66& f, const int* w) : h(f), widths(w) {}
        void run(int task) override {
            // In both stages the scale is task / 8. task % 8 is the row block in stage 0 and the
            // orientation in stage 1.
            const int s = task / 8;
            if (stage == 0) {
                // For example task 11 is scale 1, block 3, starting at row 3 * kBlockRows.
                const int firstRow = (task % kRowBlocks) * kBlockRows;
                float* __restrict sum = h.orientationSum[s] + size_t(firstRow) * kSide;
                float pooled[kBlockCells];
                // Zeroed before accumulating, so sums from an earlier call are not added in.
                std::fill(sum, sum + kBlockCells, 0.0f);
                for (int o = 0; o < 8; ++o) {
                    classical::local_max_rows(h.s1Maps[o][s], pooled, kSide, widths[s], firstRow, firstRow + kBlockRows);
                    for (int i = 0; i < kBlockCells; ++i) sum[i] += pooled[i];
                }
            } else {
                float* __restrict m = h.s1Maps[task % 8][s];
                const float* __restrict sum = h.orientationSum[s];
                for (size_t i = 0; i < n; ++i) {
                    // Dividing by the orientation sum makes the eight maps of a cell share one
                    // scale.
                    const float q = std::fabs(m[i]) / sum[i];
                    m[i] = q < 0.99999f ? q : 0.99999f;  // NaN and 0/0 give the cap
                }
            }
        }
    } runner(*this, widths);
    static_assert(kRowBlocks == 8, "stage 0 runs 2 scales x 8 blocks as 16 tasks");
    // Stage 1 reads the whole sum map of its scale, which stage 0 writes in eight blocks; the two
    // run as separate loops in this order.
    for (int stage = 0; stage < 2; ++stage) {
        runner.stage = stage;
        runner.execute(0, 16);
    }
}
