#include "tool_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "frame/replace_file.h"
#include "image/regular_file.h"

namespace cli {

namespace {

bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t written = ::write(fd, data, n);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        n -= size_t(written);
    }
    return true;
}

}  // namespace

bool write_whole_file(const std::string& path, const void* data, size_t n) {
    zeva::ReplacementFile replacement;
    if (!replacement.open(path)) return false;
    const int fd = ::open(replacement.temporary_path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write_all(fd, static_cast<const char*>(data), n) && ::fsync(fd) == 0;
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
