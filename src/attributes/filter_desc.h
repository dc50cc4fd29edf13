// Filter descriptions: which code image the attribute classifiers read and
// at what scale, as records of a small text format.
#pragma once

#include <cstdint>
#include <istream>
#include <vector>

struct TwoPoints {
    int x1, y1, x2, y2;
};

struct FilterDesc {
    int16_t type = 0;        // 0 = LBP, the only kind supported
    float scale = 1.f;       // resize factor applied to the crop before coding
    int16_t samples = 0;     // circle samples P: codes have P bits
    float radius = 0.f;      // circle radius in pixels of the resized crop
    int16_t codes = 0;       // number of distinct codes, 2^P
    int16_t reserved1 = 0;   // read from the text, not used
    float startAngle = 0.f;  // radians, angle offset of sample 0
    int16_t reserved2 = 0;   // neither read nor used
    int16_t wndx = 0;        // side of the window read around a point, odd, <= WNDX
    int32_t reserved3 = 0;   // read from the text, not used
    std::vector<TwoPoints> pairs;  // stays empty
};

constexpr int WNDX = 15;

// The built-in description (one LBP record, 75 characters).
extern const char kBuiltinFilterDescription[];

// The library-wide list read by every attribute classifier; filled at
// start-up from the built-in text.
extern std::vector<FilterDesc>& attributeGenderFilterDescription;

// Reads records of nine numbers until the end of the input; a record cut
// short by the end is dropped. ZEVA_E_READ_WRITE when no record was read.
int loadFilterDesc(std::istream& in, std::vector<FilterDesc>& list);
// The same from a file; ZEVA_E_OPEN_INPUT when it cannot be opened.
int loadFilterDesc(const char* path, std::vector<FilterDesc>& list);

namespace zeva {
// Reads the built-in filter description into attributeGenderFilterDescription;
// returns the reader's status.
int DescribeAttributeFilters();
}  // namespace zeva
