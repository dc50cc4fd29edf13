// Opening input files that come from the host. A path may name a FIFO, a
// device or a folder as easily as a file: opening those for reading can
// block forever or read without end. Every loader therefore opens its input
// through here, without blocking, and accepts only regular files.
#pragma once

#include <cstdio>

namespace zeva {

// Opens path for binary reading when it names a regular file (after
// following symbolic links). Null for a null path, a missing or unreadable
// file, or anything that is not a regular file; never blocks on a FIFO.
std::FILE* open_regular_file(const char* path);

// The same as a descriptor (blocking reads, close-on-exec), or -1.
int open_regular_fd(const char* path);

// Size in bytes of the regular file behind an open stream, or -1.
long long regular_file_size(std::FILE* file);

}  // namespace zeva
