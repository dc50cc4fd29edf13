/*
 * Turns command-line words into positionals, flags and named values, reads those values as
 * numbers, and renders result records as plain lines or as JSON. The Args constructor does all
 * parsing up front, and the accessors only look up what it stored. Output keeps each field as a
 * key plus already-rendered text, with a parallel quoted_ flag that str uses to decide whether
 * JSON needs quotes. registry holds the commands by name, and Registrar objects fill it during
 * static initialization.
 */
#include "cli.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "frame/number_text.h"
#include "zeva.h"

namespace cli {

// Every word from index 0 on is sorted. "--" or "-" alone, and words like "-5" or "-ab", become
// positionals.
Args::Args(int argc, char** argv, const std::vector<std::string>& value_options) {
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            std::string name = a.substr(2);
            std::string::size_type eq = name.find('=');
            // "--name=value" is stored as a value even when name is not in value_options. A
            // repeated option keeps its last value.
            if (eq != std::string::npos) {
                values_[name.substr(0, eq)] = name.substr(eq + 1);
                continue;
            }
            bool takes_value = false;
            for (const auto& v : value_options) takes_value |= (v == name);
            if (takes_value) {
                // A missing value stops parsing at once, so any later words are neither positional
                // nor flags. Callers must check error().
                if (i + 1 >= argc) {
                    error_ = "option --" + name + " needs a value";
                    return;
                }
                values_[name] = argv[++i];
            } else {
                flags_.push_back(name);
            }
        } else if (a.size() == 2 && a[0] == '-' && std::isalpha(static_cast<unsigned char>(a[1]))) {
            // A one-letter option (-o FILE) takes a value when listed.
            const std::string name = a.substr(1);
            bool takes_value = false;
            for (const auto& v : value_options) takes_value |= (v == name);
            if (!takes_value) {
                flags_.push_back(name);
            } else if (i + 1 >= argc) {
                error_ = "option -" + name + " needs a value";
                return;
            } else {
                values_[name] = argv[++i];
            }
        } else {
            positional_.push_back(a);
        }
    }
}

bool Args::flag(const std::string& name) const {
    for (const auto& f : flags_)
        if (f == name) return true;
    return false;
}

std::string Args::value(const std::string& name, const std::string& fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

double parse_number(const std::string& text) {
    double v = 0;
    if (!zeva::ReadWholeDouble(text, v)) throw std::invalid_argument("not a number: " + text);
    return v;
}

int parse_integer(const std::string& text) {
    char* end = nullptr;
    // Rejects empty text, trailing characters ("12x" leaves end at 'x') and values outside
    // -2147483647..2147483647.
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < -2147483647L || v > 2147483647L)
        throw std::invalid_argument("not an integer: " + text);
    return static_cast<int>(v);
}

double Args::number(const std::string& name, double fallback) const {
    // A present option with bad text throws instead of falling back, so only an absent option
    // yields fallback.
    return has(name) ? parse_number(value(name)) : fallback;
}

int Args::integer(const std::string& name, int fallback) const {
    return has(name) ? parse_integer(value(name)) : fallback;
}

std::string json_escape(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

void Output::add(const std::string& key, const std::string& text) {
    fields_.emplace_back(key, text);
    quoted_.push_back(true);
}

void Output::add(const std::string& key, double number) {
    fields_.emplace_back(key, zeva::FormatGeneral(number, 6));
    // Unquoted, so str prints it bare and JSON sees a number.
    quoted_.push_back(false);
}

void Output::add(const std::string& key, long long number) {
    fields_.emplace_back(key, std::to_string(number));
    quoted_.push_back(false);
}

// Items are rendered now, each with its own json_ setting, so later changes to them are not shown.
// An empty list gives "[]" in JSON and an empty value in plain mode.
void Output::add_list(const std::string& key, const std::vector<Output>& items) {
    std::string rendered;
    if (json_) {
        rendered = "[";
        for (size_t i = 0; i < items.size(); ++i) rendered += (i ? ", " : "") + items[i].str();
        rendered += "]";
    } else {
        // Each item goes on its own line as "  0: center_x=10 center_y=20", so the top-level
        // "positions: " line is followed by the numbered items.
        for (size_t i = 0; i < items.size(); ++i) rendered += "\n  " + std::to_string(i) + ": " + items[i].str(1);
    }
    fields_.emplace_back(key, rendered);
    quoted_.push_back(false);
}

std::string Output::str(int indent) const {
    std::ostringstream o;
    if (json_) {
        o << "{";
        for (size_t i = 0; i < fields_.size(); ++i) {
            o << (i ? ", " : "") << json_escape(fields_[i].first) << ": "
              << (quoted_[i] ? json_escape(fields_[i].second) : fields_[i].second);
        }
        o << "}";
    } else if (indent > 0) {
        for (size_t i = 0; i < fields_.size(); ++i) o << (i ? " " : "") << fields_[i].first << "=" << fields_[i].second;
    } else {
        for (size_t i = 0; i < fields_.size(); ++i) o << (i ? "\n" : "") << fields_[i].first << ": " << fields_[i].second;
    }
    return o.str();
}

void Output::print() const { std::printf("%s\n", str().c_str()); }

std::string status_text(int status) {
    static const std::map<int, const char*> names = {
        {ZEVA_SUCCESS, "ZEVA_SUCCESS"},
        {ZEVA_E_GENERAL, "ZEVA_E_GENERAL"},
        {ZEVA_E_BAD_ARGUMENT, "ZEVA_E_BAD_ARGUMENT"},
        {ZEVA_E_READ_WRITE, "ZEVA_E_READ_WRITE"},
        {ZEVA_E_SMALL_IMAGE, "ZEVA_E_SMALL_IMAGE"},
        {ZEVA_E_NO_FACE, "ZEVA_E_NO_FACE"},
        {ZEVA_E_SHORT_BUFFER, "ZEVA_E_SHORT_BUFFER"},
        {ZEVA_E_UNKNOWN_IMAGE_TYPE, "ZEVA_E_UNKNOWN_IMAGE_TYPE"},
        {ZEVA_E_OPEN_INPUT, "ZEVA_E_OPEN_INPUT"},
        {ZEVA_E_OPEN_OUTPUT, "ZEVA_E_OPEN_OUTPUT"},
        {ZEVA_E_MALFORMED_DATA, "ZEVA_E_MALFORMED_DATA"},
        {ZEVA_E_MISSING_FILE, "ZEVA_E_MISSING_FILE"},
        {ZEVA_E_FILE_VERSION, "ZEVA_E_FILE_VERSION"},
        {ZEVA_E_PARSE, "ZEVA_E_PARSE"},
        {ZEVA_E_NAME_ABSENT, "ZEVA_E_NAME_ABSENT"},
        {ZEVA_E_MODEL, "ZEVA_E_MODEL"},
    };
    auto it = names.find(status);
    // A code absent from the table still prints as "status (N)".
    std::string name = it == names.end() ? "status" : it->second;
    return name + " (" + std::to_string(status) + ")";
}

std::map<std::string, Command>& registry() {
    // Built on its first call, so Registrar objects in any file can use it during static
    // initialization.
    static std::map<std::string, Command> commands;
    return commands;
}

}  // namespace cli
