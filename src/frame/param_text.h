// Text helpers of the parameter setters, shared with the tracker.
#pragma once

#include <string>

// Next token of a parameter text, starting at `position`: bytes whose value
// as a signed 8-bit number is 32 or less are skipped; "=" and ";" are tokens
// of their own; a word is a run of ASCII letters, digits and _ . - / : ~ \.
// Any other character gives an empty token with `position` left on it, as
// does the end of the text. `tokenStart` receives the position the call
// started at (before the skipped blanks).
std::string GetToken(const std::string& text, int& position, int& tokenStart);

// Positions within parameter and attribute texts are kept as int: true when
// the text has at most INT_MAX characters (no more than INT_MAX + 1 bytes
// of it are read to tell).
bool TextFitsIntPositions(const char* text);

// "true" or "false" in any letter case: sets value and returns true;
// otherwise returns false and leaves value alone.
bool str_to_bool(const char* text, bool& value);

// True when text, lower-cased, equals lowerText (same length).
bool cmp_case_insensitive(const char* lowerText, const char* text);

// A new array of length + 1 chars: the first `length` chars of text without
// leading and trailing white space, padded with NULs. Release with delete[].
char* trim_c_str(const char* text, int length);
