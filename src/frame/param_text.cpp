/*
 * Character tests and small routines for parameter texts: a tokenizer, a length check, an ASCII
 * case-insensitive compare, a boolean reader, and a trimmer that copies into a new array.
 */
#include "frame/param_text.h"

#include <climits>
#include <cstring>

namespace {

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '/' || c == ':' || c == '~' || c == '\\';
}

// These are the six characters isspace accepts in the "C" locale, tested directly so that the host
// locale has no effect.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

std::string GetToken(const std::string& text, int& position, int& tokenStart) {
    // tokenStart records position as passed, before a negative value is set to 0.
    tokenStart = position;
    const int n = int(text.size());
    if (position < 0) position = 0;
    while (position < n && static_cast<signed char>(text[size_t(position)]) <= 32) ++position;
    if (position >= n) return std::string();
    const char c = text[size_t(position)];
    if (c == '=' || c == ';') {
        ++position;
        return std::string(1, c);
    }
    const int start = position;
    while (position < n && is_word_char(text[size_t(position)])) ++position;
    return text.substr(size_t(start), size_t(position - start));
}

bool TextFitsIntPositions(const char* text) { return strnlen(text, size_t(INT_MAX) + 1) <= size_t(INT_MAX); }

bool cmp_case_insensitive(const char* lowerText, const char* text) {
    if (!lowerText || !text) return false;
    while (*lowerText && *text) {
        // Only text is lowered, so a capital letter in lowerText never matches.
        if (to_lower(*text) != *lowerText) return false;
        ++lowerText;
        ++text;
    }
    // Both strings must end together: "tru" against "true" gives false.
    return *lowerText == '\0' && *text == '\0';
}

bool str_to_bool(const char* text, bool& value) {
    if (cmp_case_insensitive("true", text)) {
        value = true;
        return true;
    }
    if (cmp_case_insensitive("false", text)) {
        value = false;
        return true;
    }
    return false;
}

char* trim_c_str(const char* text, int length) {
    if (length < 0) length = 0;
    // The () zero-fills the array, which supplies the NUL padding; a negative length yields a
    // single NUL.
    char* out = new char[size_t(length) + 1]();
    if (!text) return out;
    // strnlen stops at a NUL within length: "  ab " with length 8 gives end 5, begin moves to 2,
    // end drops to 4, and "ab" is copied.
    int begin = 0, end = int(strnlen(text, size_t(length)));
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    std::memcpy(out, text + begin, size_t(end - begin));
    return out;
}
