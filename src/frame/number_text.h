// Numbers in texts, read and written in one form whatever locale the host
// has set for C (setlocale) or for C++ (std::locale::global): a full stop as
// the decimal point and no grouping of digits, as in the classic "C"
// locale. Every number the library or the zeva tool reads from a text or
// writes into one goes through here, never through the C library's or a
// stream's locale-dependent conversions.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace zeva {

// How a number at the start of a text was read.
struct NumberScan {
    size_t used = 0;  // characters taken
    bool ok = false;  // they form a number within range; the value is set
};

// Reads a number at the start of text as a stream in the classic locale
// reads a float or a double (no blanks are skipped): an optional sign,
// digits with at most one full stop, then, after at least one digit, an
// optional exponent (e or E, an optional sign, digits). `used` counts the
// characters such a stream takes, also when they form no number ("-",
// "1e"). A value beyond the type's range is no number; one too small for it
// reads as zero or a subnormal value.
NumberScan ScanFloat(std::string_view text, float& value);
NumberScan ScanDouble(std::string_view text, double& value);
// An optional sign and decimal digits; a value beyond long long is no number.
NumberScan ScanInteger(std::string_view text, long long& value);

// Blanks, then one number and nothing after it.
bool ReadWholeFloat(std::string_view text, float& value);
bool ReadWholeDouble(std::string_view text, double& value);
bool ReadWholeInteger(std::string_view text, long long& value);

// Skips blanks in the file, then reads a number as fscanf's "%f" or "%d"
// would in the "C" locale (decimal forms only), leaving the file at the
// first character after it. False when no number is there.
bool ReadFloat(std::FILE* file, float& value);
bool ReadInteger(std::FILE* file, int& value);

// printf("%.*g", digits, value) in the "C" locale.
std::string FormatGeneral(double value, int digits);
// printf("%.*f", decimals, value) in the "C" locale.
std::string FormatFixed(double value, int decimals);

}  // namespace zeva
