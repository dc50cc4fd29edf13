/*
 * Splits request text, reads attribute text one token at a time (the caller keeps the position
 * between calls) and formats numbers through the locale-free formatters of number_text.h.
 */
#include "attributes/attribute_text.h"

#include <cstring>

#include "frame/number_text.h"
#include "zeva.h"

void splitBy(const std::string& text, const char* separator, std::vector<std::string>& pieces) {
    const size_t step = std::strlen(separator);
    size_t start = 0;
    // An empty separator would match at every position, so the whole text becomes one piece, and
    // an empty text gives none.
    if (step == 0) {
        if (!text.empty()) pieces.push_back(text);
        return;
    }
    // With ",", the text "a,,b," gives "a", "" and "b"; the last separator ends the text, so
    // nothing follows it.
    for (size_t q = text.find(separator, start); q != std::string::npos; q = text.find(separator, start)) {
        pieces.push_back(text.substr(start, q - start));
        start = q + step;
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
}

namespace {

bool is_word_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '+';
}

}  // namespace

std::string GetToken_attribute(const std::string& text, int& position, int& start) {
    const int n = int(text.size());
    if (position < 0) position = 0;
    while (position < n && static_cast<unsigned char>(text[size_t(position)]) < '!') ++position;
    start = position;
    if (position >= n) return std::string();
    const char c = text[size_t(position)];
    if (c == '=' || c == ';') {
        ++position;
        return std::string(1, c);
    }
    // At any other character no word character matches, so the token is empty and position stays
    // put; an empty result before the end marks a character the grammar has no place for.
    int end = position;
    while (end < n && is_word_char(static_cast<unsigned char>(text[size_t(end)]))) ++end;
    std::string word = text.substr(size_t(position), size_t(end - position));
    position = end;
    return word;
}

std::string attrdetect_doubleToStr(double value) { return zeva::FormatFixed(value, 5); }

void AppendNamedValue(std::string& text, const char* name, float value, int digits) {
    text += name;
    text += '=';
    text += zeva::FormatGeneral(value, digits);
}
