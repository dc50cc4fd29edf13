// Whole-text readings of the typed tracker parameters: a text is a value of
// its type only when nothing but the value is in it (leading blanks aside),
// so "0,99", "abc", "" or "1e999" are no numbers at all rather than 0.
#pragma once

#include <string>

enum class ParameterType { kText, kBool, kInt, kFloat };

// "true" or "false", lower case.
bool ParseWholeBool(const std::string& text, bool& value);
// An optionally signed decimal integer within the range of int32.
bool ParseWholeInt(const std::string& text, int& value);
// An optionally signed decimal number with an optional exponent whose value
// is a finite float (no "nan", "inf" or hexadecimal forms).
bool ParseWholeFloat(const std::string& text, float& value);

// True when `text` is a value of `type`; every text is one of kText.
bool IsValueOfType(ParameterType type, const std::string& text);
