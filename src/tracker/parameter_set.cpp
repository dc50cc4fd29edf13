/*
 * Keeps each setting as its text in a name-ordered map and parses it to bool, int or float only
 * when get() asks for that type. The parsed value and a tag naming its type are cached in the
 * entry. A later get of the same type returns the cache, while a get of another type parses again
 * and replaces the cache. Every get holds the set's lock as a reader; because concurrent readers
 * may write the cache, those writes also take cacheMutex_. A missing name or an unparsable text
 * prints a message and yields the type's zero.
 */
#include "tracker/parameter_set.h"

#include <climits>
#include <cstdio>
#include <string_view>

#include "frame/number_text.h"

namespace {

void report_unknown_name(const std::string& name) {
    std::printf("Zevakit: Unrecognized parameter %s\n", name.c_str());
    std::fflush(stdout);
}

void report_bad_value(const std::string& text) {
    std::printf("Zevakit: Unrecognized parameter value: %s\n", text.c_str());
    std::fflush(stdout);
}

// Values are read after leading blanks and whatever follows them is
// ignored: bool takes "true" or "false", int and float a number.
std::string_view after_blanks(const std::string& text) {
    // All-blank or empty text gives an empty view, which no parse_text accepts.
    const size_t start = text.find_first_not_of(" \t\n\v\f\r");
    return start == std::string::npos ? std::string_view() : std::string_view(text).substr(start);
}

bool parse_text(const std::string& text, bool& value) {
    const std::string_view v = after_blanks(text);
    // This is a prefix match, so "true1" reads as true and "falsey" as false; "True" fails.
    if (v.substr(0, 4) == "true")
        value = true;
    else if (v.substr(0, 5) == "false")
        value = false;
    else
        return false;
    return true;
}

bool parse_text(const std::string& text, int& value) {
    long long v = 0;
    // Values outside int32 are refused rather than truncated, so "3000000000" fails the parse.
    if (!zeva::ScanInteger(after_blanks(text), v).ok || v < INT_MIN || v > INT_MAX) return false;
    value = int(v);
    return true;
}

bool parse_text(const std::string& text, float& value) { return zeva::ScanFloat(after_blanks(text), value).ok; }

}  // namespace

ParameterSet& ParameterSet::operator=(const ParameterSet& source) {
    if (this == &source) return *this;
    // The two sets' locks are never held together, so copies in opposite
    // directions cannot order them differently.
    std::map<std::string, Entry> copy;
    {
        auto_rwlocker theirs(source.lock_, auto_rwlocker::reader);
        // The cache mutex is needed because concurrent get() calls may be rewriting tags and
        // cached values under the same reader lock.
        std::lock_guard<std::mutex> cache(source.cacheMutex_);
        copy = source.entries_;
    }
    auto_rwlocker mine(lock_, auto_rwlocker::writer);
    entries_.swap(copy);
    return *this;
}

void ParameterSet::set(const std::string& name, const std::string& text) {
    auto_rwlocker lock(lock_, auto_rwlocker::writer);
    // A missing name is inserted here. Resetting the entry clears the tag, so the next get()
    // parses the new text.
    Entry& entry = entries_[name];
    entry = Entry();
    entry.text = text;
}

// A failed parse leaves the tag untouched, so the next get parses again and prints again. Mixed
// use makes the cache alternate: after get<int> on "3", a get<float> reparses it and sets kFloat,
// and the following get<int> reparses once more.
#define ZEVA_PARAMETER_GET(T, TAG, FIELD)                                  \
    template <>                                                            \
    T ParameterSet::get<T>(const std::string& name) const {                \
        auto_rwlocker lock(lock_, auto_rwlocker::reader);                  \
        auto it = entries_.find(name);                                     \
        if (it == entries_.end()) {                                        \
            report_unknown_name(name);                                     \
            return T();                                                    \
        }                                                                  \
        std::lock_guard<std::mutex> cache(cacheMutex_);                    \
        Entry& entry = it->second;                                         \
        if (entry.tag != TAG) {                                            \
            T value = T();                                                 \
            if (!parse_text(entry.text, value)) {                          \
                report_bad_value(entry.text);                              \
                return T();                                                \
            }                                                              \
            entry.FIELD = value;                                           \
            entry.tag = TAG;                                               \
        }                                                                  \
        return entry.FIELD;                                                \
    }

ZEVA_PARAMETER_GET(bool, kBool, b)
ZEVA_PARAMETER_GET(int, kInt, i)
ZEVA_PARAMETER_GET(float, kFloat, f)
#undef ZEVA_PARAMETER_GET

bool ParameterSet::text(const std::string& name, std::string& value) const {
    // No cache mutex is needed here: text is written only by set() and operator=, which hold the
    // lock as writer.
    auto_rwlocker lock(lock_, auto_rwlocker::reader);
    auto it = entries_.find(name);
    if (it == entries_.end()) return false;
    value = it->second.text;
    return true;
}

bool ParameterSet::contains(const std::string& name) const {
    auto_rwlocker lock(lock_, auto_rwlocker::reader);
    return entries_.count(name) != 0;
}

void ParameterSet::clear() {
    auto_rwlocker lock(lock_, auto_rwlocker::writer);
    entries_.clear();
}

// The pairs come out in the map's order, sorted by name.
std::vector<std::pair<std::string, std::string>> ParameterSet::entries() const {
    auto_rwlocker lock(lock_, auto_rwlocker::reader);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : entries_) out.emplace_back(e.first, e.second.text);
    return out;
}
