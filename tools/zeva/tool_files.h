// The tool's own file reads and writes, done as the library does its own:
// an output is written into a temporary file beside the target and renamed
// over it only once complete (a full disk or a kill leaves the old file),
// and an input is read only when it is a regular file (a FIFO or a device
// is refused instead of blocking or reading without end).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cli {

// Replaces the file at path by the n bytes at data. False, with the target
// untouched, when the target is not a regular file (or cannot be created),
// or when writing, flushing or renaming fails.
bool write_whole_file(const std::string& path, const void* data, size_t n);

// Refuses, before anything is written, outputs that are one of the inputs:
// the same device and inode when both exist (so also through a hard or
// symbolic link), else the same path once made canonical. Throws
// std::invalid_argument naming both (a usage error of the command).
void refuse_outputs_over_inputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs);

// Reads the first n bytes of the regular file at path into data. False when
// path names no regular file or the file is shorter.
bool read_file_start(const std::string& path, void* data, size_t n);

}  // namespace cli
