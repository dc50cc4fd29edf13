// The tool's own file reads and writes, done as the library does its own:
// an output is written into a temporary file beside the target and renamed
// over it only once complete (a full disk or a kill leaves the old file),
// and an input is read only when it is a regular file (a FIFO or a device
// is refused instead of blocking or reading without end).
#pragma once

#include <cstddef>
#include <string>

namespace cli {

// Replaces the file at path by the n bytes at data. False, with the target
// untouched, when the target is not a regular file (or cannot be created),
// or when writing, flushing or renaming fails.
bool write_whole_file(const std::string& path, const void* data, size_t n);

// Reads the first n bytes of the regular file at path into data. False when
// path names no regular file or the file is shorter.
bool read_file_start(const std::string& path, void* data, size_t n);

}  // namespace cli
