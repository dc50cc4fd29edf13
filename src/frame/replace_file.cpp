#include "frame/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "frame/save_temporaries.h"

namespace zeva {

bool WriteAll(int fd, const void* data, size_t n) {
    const char* bytes = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t written = ::write(fd, bytes, n);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        n -= size_t(written);
    }
    return true;
}

namespace {
constexpr size_t kMaxBaseInTemporaryName = 200;  // keeps the name below NAME_MAX

// The path a save must replace: a symbolic link is followed to the file it
// names (a chain of them to its end; a relative link from the link's own
// folder), so the link stays a link and its target gets the new content.
// Empty when the chain does not end.
std::string resolve_links(std::string path) {
    constexpr int kMaxLinks = 40;
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        std::string link(size_t(4096), '\0');
        const ssize_t n = ::readlink(path.c_str(), &link[0], link.size());
        if (n <= 0 || size_t(n) >= link.size()) return std::string();
        link.resize(size_t(n));
        if (link[0] != '/') {
            const size_t slash = path.rfind('/');
            if (slash != std::string::npos) link = path.substr(0, slash + 1) + link;
        }
        path = link;
    }
    return std::string();
}

}  // namespace

ReplacementFile::~ReplacementFile() {
    if (pending_) ::unlink(temporary_.c_str());
    release();
}

void ReplacementFile::release() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

bool ReplacementFile::open(const std::string& requested) {
    if (requested.empty() || requested.back() == '/') return false;
    const std::string target = resolve_links(requested);
    if (target.empty() || target.back() == '/') return false;
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    // Only a regular file is replaced: renaming over a FIFO, a device or a
    // folder would swap the node itself for a plain file.
    if (exists && (!S_ISREG(existing.st_mode) || ::access(target.c_str(), W_OK) != 0)) return false;

    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > kMaxBaseInTemporaryName) base.resize(kMaxBaseInTemporaryName);
    remove_stale_temporaries(folder);

    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::string candidate = folder + temporary_name(base);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        (void)hold_temporary(fd);
        if (exists && S_ISREG(existing.st_mode)) ::fchmod(fd, existing.st_mode & 07777);
        if (pending_) ::unlink(temporary_.c_str());  // an earlier open's
        release();
        lock_fd_ = fd;
        target_ = target;
        temporary_ = candidate;
        pending_ = true;
        return true;
    }
    return false;
}

bool ReplacementFile::commit() {
    if (!pending_) return false;
    pending_ = false;
    const bool renamed = std::rename(temporary_.c_str(), target_.c_str()) == 0;
    if (!renamed) ::unlink(temporary_.c_str());
    release();
    return renamed;
}

}  // namespace zeva
