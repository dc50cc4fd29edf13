// Per-size tables of the complex transforms, built once per process and
// size and then only read, so any number of threads may share them.
#pragma once

#include <cstdint>
#include <vector>

namespace fft2d {
namespace detail {

struct Tables {
    int M = 0;                  // complex points, a power of two
    bool oddStages = false;     // log2 M odd: the first pass is radix 2
    std::vector<uint32_t> rev;  // bit reversal of the point index
    // Per radix-4 pass of half-distance m (2 or 4, then times 4 while below
    // M), for j < m: cos and sin of 2 pi j / (2m), then of 2 pi j / (4m).
    std::vector<double> radix4;
    // cos and sin of 2 pi k / (2M) for k <= M / 2: the split of a complex
    // transform of M points into the real transform of 2M values.
    std::vector<double> real;
};

// The tables of M complex points (M a power of two, 1 <= M <= 2^30).
const Tables& tables(int M);

}  // namespace detail
}  // namespace fft2d
