// The quantisation tables of the classical features:
// power0[n] = floor(12 (n / 1,000,000)^0.3), n = 0..999,999 (the framework's
// byte maps), and powers[D] = floor(D^0.45), D = 0..1000 (the weights of the
// patch-weighted quotient image). Each is built at its first use and given
// back at ZEVA_Finalize (ReleaseClassicalTables).
#pragma once

#include <vector>

#include "pool/resettable_once.h"

namespace classical {

struct PowerTable {
    zeva::ResettableOnce once;
    std::vector<unsigned char> values;
};
PowerTable& power0_table();
PowerTable& powers_table();

const unsigned char* power0();
const unsigned char* powers();

}  // namespace classical
