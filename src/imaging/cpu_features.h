// The processor features the library's kernels choose between, read once
// from the processor. Every dispatched kernel asks here at each call, so a
// test can limit the features and drive the portable paths on any machine.
#pragma once

namespace cpu {

enum Feature : unsigned {
    kSSSE3 = 1u << 0,
    kAVX = 1u << 1,
    kAVX2 = 1u << 2,
    kFMA = 1u << 3,
    kAVX512F = 1u << 4,
    kAVX512DQ = 1u << 5,
};

// True when the processor has every feature in `features` and none of them
// is masked by limit_features.
bool has(unsigned features);

// Reports at most `allowed` from now on (tests: 0 forces every portable
// path); returns the previous limit. Kernels that packed data for one path
// keep it, so set this before such objects are built.
unsigned limit_features(unsigned allowed);

// Restores the previous limit on scope exit.
class ScopedFeatureLimit {
public:
    explicit ScopedFeatureLimit(unsigned allowed) : previous_(limit_features(allowed)) {}
    ~ScopedFeatureLimit() { limit_features(previous_); }
    ScopedFeatureLimit(const ScopedFeatureLimit&) = delete;
    ScopedFeatureLimit& operator=(const ScopedFeatureLimit&) = delete;

private:
    unsigned previous_;
};

}  // namespace cpu
