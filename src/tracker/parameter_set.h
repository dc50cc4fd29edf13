// A tracker's settings: named texts, parsed when read and cached.
//
// The set's lock is a leaf: no other tracker lock is taken while it is held.
// Readers run in parallel (the per-face tasks of one feed read at once); the
// parsed-value cache is guarded by a small mutex of its own inside them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "frame/locks.h"

class ParameterSet {
public:
    ParameterSet() = default;
    ParameterSet(const ParameterSet&) = delete;
    // Every entry with its text and cached value; entries the source lacks
    // go. Reads the source under its lock, then replaces this set's entries
    // under its own; the two are never held together.
    ParameterSet& operator=(const ParameterSet& source);

    // Stores (or replaces) the text; the cached value is dropped.
    void set(const std::string& name, const std::string& text);
    // The typed value of a stored text. A missing name or a text that does
    // not parse as T writes a message to standard output and gives T's zero.
    template <class T>
    T get(const std::string& name) const;

    // The stored text; false when the name is not stored.
    bool text(const std::string& name, std::string& value) const;
    bool contains(const std::string& name) const;
    // Removes every entry.
    void clear();
    // Name and text of every entry, by name.
    std::vector<std::pair<std::string, std::string>> entries() const;

private:
    enum Tag : uint8_t { kNone = 0, kBool = 1, kInt = 2, kFloat = 3 };
    struct Entry {
        std::string text;
        Tag tag = kNone;
        bool b = false;
        int32_t i = 0;
        float f = 0.0f;
    };

    mutable mt_rwmutex lock_;
    mutable std::mutex cacheMutex_;  // guards the tags and cached values
    mutable std::map<std::string, Entry> entries_;
};

template <> bool ParameterSet::get<bool>(const std::string& name) const;
template <> int ParameterSet::get<int>(const std::string& name) const;
template <> float ParameterSet::get<float>(const std::string& name) const;
