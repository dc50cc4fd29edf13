// The quantisation tables of the classical features:
// power0[n] = floor(12 (n / 1,000,000)^0.3), n = 0..999,999 (the framework's
// byte maps), and powers[D] = floor(D^0.45), D = 0..1000 (the weights of the
// patch-weighted quotient image).
#pragma once

namespace classical {
const unsigned char* power0();
const unsigned char* powers();
}
