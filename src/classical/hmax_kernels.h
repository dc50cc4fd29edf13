// Building blocks shared by the three HMAX feature classes: oriented filter
// and disk spectra, S1 maps by products of packed spectra, local maxima.
#pragma once

#include <functional>

#include "zeva.hpp"

namespace classical {

enum class Profile { Cosine, Triangular };

// The packed spectrum of the mean-free oriented filter of orientation o
// (0..7) and wavelength lambda on a side x side grid, centred on cell (0, 0)
// with wrap-around and divided by its sum of squares. A wavelength that is not
// finite and positive, or that leaves no energy, gives an all-zero filter.
void build_filter(float* out, int side, int o, float lambda, Profile profile, FFTbuf* fft);

// The packed spectrum of the disk mask dx^2 + dy^2 <= radius2; returns its count of ones.
int build_disk(float* out, int side, double radius2, FFTbuf* fft);

// dst = maximum of src over the w x w window whose cell (w/2, w/2) lies on
// each cell; cells outside the map count as 0. w below 1 gives zeros.
void local_max(const float* src, float* dst, int side, int w);
// The same for the output rows firstRow .. endRow - 1 only, into dst.
void local_max_rows(const float* src, float* dst, int side, int w, int firstRow, int endRow);

struct S1Job {
    float* image;         // patch, transformed in place
    float* imageSquared;  // squared patch, transformed in place
    float* energy;
    FFTbuf* fft;
    int side;
    int scales;
    std::function<const float*(int o, int s)> filter;
    std::function<const float*(int s)> disk;
    std::function<int(int s)> diskCount;
    // When set, the disk of scale s is dx^2 + dy^2 <= diskRadius2(s) and its
    // sums are taken directly in the patch (imageSquared then stays the
    // squared patch); otherwise by products with the disk spectra.
    std::function<double(int s)> diskRadius2;
    std::function<float*(int o, int s)> s1;
    bool parallel;           // all maps as one parallel loop
    bool divideAboveFloor;   // divide only where energy > floor
};

void apply_s1(const S1Job& job);

// energy = max(Q - S^2 / N, 0.000001), S and Q the sums of image and
// imageSquared over the disk dx^2 + dy^2 <= radius2 around each cell
// (wrapping), N the disk's number of cells; taken directly in the patch.
void disk_energy(const float* image, const float* imageSquared, int side, double radius2, float* energy);

// image = pixel / 256 and its square over the first min(n, side^2) cells.
void set_patch(const unsigned char* pixels, int width, int height, int side, float* image, float* imageSquared);

// The built-in spectra of the 128 x 128 face class: filter o + 8 s (cosine,
// wavelengths 3.5 and 5.6) and disk s (radius 3.5 and 5.6), made on first use.
const float* s1_filter_table(int index);
const float* gaussian_filter_table(int index);
int gaussian_filter_count(int index);
// Gives the filter tables back (library shutdown); the next use builds them.
void release_hmax_tables();

}  // namespace classical
