/*
 * Parses numbers from text and files with the grammar of a classic-locale stream, and formats
 * doubles, all without reference to a locale. A take function collects the characters of a number
 * from a TextSource or a FileSource, and a convert function turns them into a value with
 * std::from_chars. The read_whole helper and the file readers skip leading blanks before taking.
 * The scan functions report both success and the count of characters taken, so a caller can go on
 * after the number.
 */
#include "frame/number_text.h"

#include <charconv>
#include <climits>
#include <system_error>

namespace zeva {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_sign(int c) { return c == '+' || c == '-'; }

// The characters of a text, one at a time.
class TextSource {
public:
    explicit TextSource(std::string_view text) : text_(text) {}
    // Bytes are returned as unsigned char values, so none can collide with EOF, which marks the
    // end of the text.
    int peek() const { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : EOF; }
    void take(std::string& into) { into += text_[at_++]; }

private:
    std::string_view text_;
    size_t at_ = 0;
};

// The characters of a file, one at a time; a peeked one is pushed back.
class FileSource {
public:
    explicit FileSource(std::FILE* file) : file_(file) {}
    // Each peek pushes back just the one character it read, so only one character is ever pushed
    // back at a time, the single pushback ungetc is sure to allow.
    int peek() {
        const int c = std::getc(file_);
        if (c != EOF) std::ungetc(c, file_);
        return c;
    }
    void take(std::string& into) { into += char(std::getc(file_)); }
    void skip_blanks() {
        int c;
        while ((c = std::getc(file_)) != EOF && is_blank(c)) {
        }
        if (c != EOF) std::ungetc(c, file_);
    }

private:
    std::FILE* file_;
};

// Takes the characters a classic-locale stream takes for a floating-point
// number; true when they form one.
template <class Source>
bool take_decimal(Source& in, std::string& taken) {
    if (is_sign(in.peek())) in.take(taken);
    bool mantissa = false, point = false;
    // Digits and at most one point, in any order: '.5' and '5.' are taken, but a lone '.' fails
    // for want of a mantissa digit.
    for (;;) {
        const int c = in.peek();
        if (is_digit(c))
            mantissa = true;
        else if (c == '.' && !point)
            point = true;
        else
            break;
        in.take(taken);
    }
    if (!mantissa) return false;
    if (in.peek() != 'e' && in.peek() != 'E') return true;
    // Once an e is taken it is not given back, so '1e' or '1e+' fails rather than reading as 1.
    in.take(taken);
    if (is_sign(in.peek())) in.take(taken);
    bool exponent = false;
    for (; is_digit(in.peek()); exponent = true) in.take(taken);
    return exponent;
}

template <class Source>
bool take_integer(Source& in, std::string& taken) {
    if (is_sign(in.peek())) in.take(taken);
    bool digits = false;
    for (; is_digit(in.peek()); digits = true) in.take(taken);
    return digits;
}

// True when a number of the decimal grammar lies below 1 in magnitude: the
// decimal exponent of its first non-zero digit, the written exponent added,
// is negative. Asked only of numbers out of a type's range, which have such
// a digit.
bool below_one(std::string_view number) {
    // For 0.00012e-400 the first non-zero digit sits at exponent -4, and adding -400 gives -404,
    // so the number is below one; for 12e400 the sum is 1 + 400.
    size_t i = is_sign(number[0]) ? 1 : 0;
    long long leading = 0;  // decimal exponent of the first non-zero digit
    bool found = false, point = false;
    for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
        const char c = number[i];
        if (c == '.') {
            point = true;
        } else if (!found && c == '0') {
            if (point) --leading;
        } else if (!found) {
            found = true;
            leading = point ? leading - 1 : 0;
        } else if (!point) {
            ++leading;
        }
    }
    long long exponent = 0;
    bool negative = false;
    if (i < number.size()) {
        ++i;
        if (i < number.size() && is_sign(number[i])) negative = number[i++] == '-';
        // The exponent stops growing once it reaches a billion, so a huge written exponent cannot
        // overflow, and the sign still decides the result.
        for (; i < number.size(); ++i)
            if (exponent < 1000000000) exponent = exponent * 10 + (number[i] - '0');
    }
    return found && leading + (negative ? -exponent : exponent) < 0;
}

template <class T>
bool convert_decimal(const std::string& number, T& value) {
    // A leading plus is skipped because from_chars does not accept one.
    const char* begin = number.data() + (number[0] == '+' ? 1 : 0);
    const char* end = number.data() + number.size();
    T v{};
    const std::from_chars_result result = std::from_chars(begin, end, v);
    // from_chars also reports underflow as out of range, so a tiny number becomes a zero of its
    // own sign, while an overflow such as 1e400 for a double still fails.
    if (result.ec == std::errc::result_out_of_range && below_one(number)) {
        value = number[0] == '-' ? -T(0) : T(0);
        return true;
    }
    if (result.ec != std::errc() || result.ptr != end) return false;
    value = v;
    return true;
}

// Blanks, then what scan reads, and nothing after it.
template <class T>
bool read_whole(std::string_view text, T& value, NumberScan (*scan)(std::string_view, T&)) {
    size_t start = 0;
    while (start < text.size() && is_blank(static_cast<unsigned char>(text[start]))) ++start;
    const NumberScan read = scan(text.substr(start), value);
    // Fails when anything but the number follows it, trailing blanks included.
    return read.ok && start + read.used == text.size();
}

bool convert_integer(const std::string& number, long long& value) {
    const char* begin = number.data() + (number[0] == '+' ? 1 : 0);
    const char* end = number.data() + number.size();
    const std::from_chars_result result = std::from_chars(begin, end, value);
    return result.ec == std::errc() && result.ptr == end;
}

// What `take` takes from the start of text, and the value `convert` makes
// of it.
template <class T>
NumberScan scan_text(std::string_view text, T& value, bool (*take)(TextSource&, std::string&),
                     bool (*convert)(const std::string&, T&)) {
    TextSource in(text);
    std::string taken;
    NumberScan scan;
    scan.ok = take(in, taken) && convert(taken, value);
    scan.used = taken.size();
    return scan;
}

std::string format(double value, std::chars_format form, int precision, size_t room) {
    std::string text(room, '\0');
    const std::to_chars_result result = std::to_chars(&text[0], &text[0] + text.size(), value, form, precision);
    // A result that does not fit gives an empty string rather than a partial one.
    text.resize(result.ec == std::errc() ? size_t(result.ptr - text.data()) : 0);
    return text;
}

}  // namespace

NumberScan ScanFloat(std::string_view text, float& value) {
    return scan_text(text, value, take_decimal<TextSource>, convert_decimal<float>);
}

NumberScan ScanDouble(std::string_view text, double& value) {
    return scan_text(text, value, take_decimal<TextSource>, convert_decimal<double>);
}

NumberScan ScanInteger(std::string_view text, long long& value) {
    return scan_text(text, value, take_integer<TextSource>, convert_integer);
}

bool ReadWholeFloat(std::string_view text, float& value) { return read_whole(text, value, ScanFloat); }
bool ReadWholeDouble(std::string_view text, double& value) { return read_whole(text, value, ScanDouble); }
bool ReadWholeInteger(std::string_view text, long long& value) { return read_whole(text, value, ScanInteger); }

bool ReadFloat(std::FILE* file, float& value) {
    FileSource in(file);
    // Blanks are skipped first, and whatever follows the number stays unread in the file for the
    // next call.
    in.skip_blanks();
    std::string taken;
    return take_decimal(in, taken) && convert_decimal(taken, value);
}

bool ReadInteger(std::FILE* file, int& value) {
    FileSource in(file);
    in.skip_blanks();
    std::string taken;
    long long v = 0;
    // Parsed as long long first, so a value outside int such as 3000000000 fails instead of
    // wrapping.
    if (!take_integer(in, taken) || !convert_integer(taken, v) || v < INT_MIN || v > INT_MAX) return false;
    value = int(v);
    return true;
}

std::string FormatGeneral(double value, int digits) {
    if (digits < 0) digits = 6;
    return format(value, std::chars_format::general, digits, size_t(digits) + 32);
}

std::string FormatFixed(double value, int decimals) {
    if (decimals < 0) decimals = 6;
    // The fixed form of the largest double has 309 integer digits, so 330 bytes beyond the
    // decimals hold any value with its sign and point.
    return format(value, std::chars_format::fixed, decimals, size_t(decimals) + 330);
}

}  // namespace zeva
