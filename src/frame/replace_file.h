// Writing a file so that a failed write never destroys what was at its path:
// the content goes to a fresh file in the same folder, which is renamed over
// the target only once it is complete.
#pragma once

#include <cstddef>
#include <string>

namespace zeva {

// Writes all n bytes to the descriptor, going on after interrupted or short
// writes. False when a write fails or writes nothing.
bool WriteAll(int fd, const void* data, size_t n);

class ReplacementFile {
public:
    ReplacementFile() = default;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    // Removes the temporary file unless commit() succeeded.
    ~ReplacementFile();

    // Checks that target can be written (not a folder; writable when it
    // exists) and creates an empty temporary file beside it, with the
    // target's permissions when it exists, locked for as long as this
    // object keeps it (see save_temporaries.h). False when either fails;
    // the target is not touched. Temporary files that saves into the same
    // folder left when their process died are removed first.
    bool open(const std::string& target);
    // Path of the temporary file to write the content into.
    const std::string& temporary_path() const { return temporary_; }
    // Renames the temporary file over the target. False when that fails
    // (the temporary file is then removed).
    bool commit();

private:
    // Closing the descriptor drops the lock: only once the temporary file
    // is renamed or removed.
    void release();

    std::string target_;
    std::string temporary_;
    int lock_fd_ = -1;  // holds the lock on the temporary file
    bool pending_ = false;
};

}  // namespace zeva
