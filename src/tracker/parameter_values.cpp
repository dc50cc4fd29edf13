#include "tracker/parameter_values.h"

#include <cfloat>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstdint>
#include <system_error>

#include <locale.h>
#include <stdlib.h>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text from its first non-blank character; a leading "+" is dropped
// (from_chars takes only "-").
const char* number_start(const std::string& text, const char* end) {
    const char* p = text.data();
    while (p != end && is_blank(*p)) ++p;
    if (p != end && *p == '+' && p + 1 != end && *(p + 1) != '-' && *(p + 1) != '+') ++p;
    return p;
}

// [-] (digits [. digits] | . digits) [(e|E) [+|-] digits], and nothing else.
bool is_decimal_number(const char* p, const char* end) {
    if (p != end && *p == '-') ++p;
    int digits = 0;
    while (p != end && is_digit(*p)) ++p, ++digits;
    if (p != end && *p == '.') {
        ++p;
        while (p != end && is_digit(*p)) ++p, ++digits;
    }
    if (digits == 0) return false;
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != end && (*p == '+' || *p == '-')) ++p;
        int exponentDigits = 0;
        while (p != end && is_digit(*p)) ++p, ++exponentDigits;
        if (exponentDigits == 0) return false;
    }
    return p == end;
}

}  // namespace

bool ParseWholeBool(const std::string& text, bool& value) {
    if (text == "true") value = true;
    else if (text == "false") value = false;
    else return false;
    return true;
}

bool ParseWholeInt(const std::string& text, int& value) {
    const char* end = text.data() + text.size();
    const char* p = number_start(text, end);
    long long v = 0;
    const auto result = std::from_chars(p, end, v, 10);
    if (result.ec != std::errc() || result.ptr != end || p == end) return false;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    value = int(v);
    return true;
}

bool ParseWholeFloat(const std::string& text, float& value) {
    const char* end = text.data() + text.size();
    const char* p = number_start(text, end);
    if (!is_decimal_number(p, end)) return false;
    // The "C" locale's decimal point whatever the host's locale; the syntax
    // is checked above, so only the range is left: overflow gives an
    // infinity, refused below, and underflow zero or a subnormal, a value.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    if (c_locale == locale_t(0)) return false;
    const std::string number(p, end);
    const double v = strtod_l(number.c_str(), nullptr, c_locale);
    if (!(v >= -double(FLT_MAX) && v <= double(FLT_MAX))) return false;
    value = float(v);
    return true;
}

bool IsValueOfType(ParameterType type, const std::string& text) {
    bool b = false;
    int i = 0;
    float f = 0.0f;
    switch (type) {
        case ParameterType::kBool: return ParseWholeBool(text, b);
        case ParameterType::kInt: return ParseWholeInt(text, i);
        case ParameterType::kFloat: return ParseWholeFloat(text, f);
        case ParameterType::kText: break;
    }
    return true;
}
