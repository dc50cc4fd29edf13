/*
 * Strict, whole-text parsers of parameter values, used to decide whether a text is a valid value
 * of a declared type. Each parser returns false and leaves the output alone on any refusal.
 */
#include "tracker/parameter_values.h"

#include <cstdint>

#include "frame/number_text.h"

bool ParseWholeBool(const std::string& text, bool& value) {
    // This is an exact comparison: "True", " true" or "true " are refused.
    if (text == "true") value = true;
    else if (text == "false") value = false;
    else return false;
    return true;
}

bool ParseWholeInt(const std::string& text, int& value) {
    long long v = 0;
    // A whole integer outside int32, such as "2147483648", is refused.
    if (!zeva::ReadWholeInteger(text, v) || v < INT32_MIN || v > INT32_MAX) return false;
    value = int(v);
    return true;
}

bool ParseWholeFloat(const std::string& text, float& value) { return zeva::ReadWholeFloat(text, value); }

// The parsed values go to throwaway locals; only success matters. kText, and any type the switch
// does not list, accepts every text.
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
