#include "tool_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "frame/replace_file.h"
#include "image/regular_file.h"

namespace cli {

bool write_whole_file(const std::string& path, const void* data, size_t n) {
    zeva::ReplacementFile replacement;
    if (!replacement.open(path)) return false;
    const int fd = ::open(replacement.temporary_path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = zeva::WriteAll(fd, data, n) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok && replacement.commit();
}

bool read_file_start(const std::string& path, void* data, size_t n) {
    std::FILE* file = zeva::open_regular_file(path.c_str());
    if (!file) return false;
    const bool whole = std::fread(data, 1, n, file) == n;
    std::fclose(file);
    return whole;
}

}  // namespace cli
