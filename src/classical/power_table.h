// The quantisation table of the framework's byte maps:
// power0[n] = floor(12 (n / 1,000,000)^0.3), n = 0..999,999.
#pragma once

namespace classical {
const unsigned char* power0();
}
