// The attribute request grammar, the attribute text writer and its reader.
#pragma once

#include <string>
#include <vector>

// Appends the pieces of `text` between separators; an empty piece before a
// separator is kept, an empty piece after the last one is not.
void splitBy(const std::string& text, const char* separator, std::vector<std::string>& pieces);

// The next token of an attribute text: "=", ";" or a word of letters,
// digits, "_", "." and "-"; empty at the end or at a character that begins
// no token. `start` receives where the token begins. A "+" belongs to words
// too, so that numbers in exponent form ("3e+38") read back.
std::string GetToken_attribute(const std::string& text, int& position, int& start);

// "%.5f" with a full stop whatever the locale.
std::string attrdetect_doubleToStr(double value);

enum attribute { Smile = 9, EyesOpen = 10, Roll = 12, Pan = 13, Tilt = 14, AnglesEnd = 15, Liveness = 17 };

// Writes "name=value" with the given significant digits, classic locale.
void AppendNamedValue(std::string& text, const char* name, float value, int digits);
