#include "frame/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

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
std::atomic<unsigned> g_counter{0};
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

// The process number in a temporary file name of `base` (".BASE.zeva-PID-N.tmp"),
// or 0 when the name is not one.
long temporary_owner(const std::string& name, const std::string& base) {
    const std::string prefix = "." + base + ".zeva-";
    const std::string suffix = ".tmp";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const size_t dash = middle.find('-');
    if (dash == 0 || dash == std::string::npos || dash > 9 || dash + 1 == middle.size()) return 0;
    for (size_t i = 0; i < middle.size(); ++i)
        if (i != dash && (middle[i] < '0' || middle[i] > '9')) return 0;
    return std::strtol(middle.c_str(), nullptr, 10);
}

// Removes the temporary files that saves of `base` in `folder` left behind
// when their process died before renaming them (killed mid-save). Only
// regular files of this name pattern whose process no longer exists go:
// a live process, this one included, may still be writing its own.
void remove_orphaned_temporaries(const std::string& folder, const std::string& base) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    const long self = long(::getpid());
    std::vector<std::string> orphans;
    while (const dirent* entry = ::readdir(dir)) {
        const long owner = temporary_owner(entry->d_name, base);
        if (owner <= 0 || owner == self) continue;
        if (::kill(pid_t(owner), 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to know
        orphans.push_back(folder + entry->d_name);
    }
    ::closedir(dir);
    for (const std::string& path : orphans) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(path.c_str());
    }
}

}  // namespace

ReplacementFile::~ReplacementFile() {
    if (pending_) ::unlink(temporary_.c_str());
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
    remove_orphaned_temporaries(folder, base);

    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".zeva-%ld-%u.tmp", long(::getpid()), g_counter.fetch_add(1));
        const std::string candidate = folder + "." + base + suffix;
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (exists && S_ISREG(existing.st_mode)) ::fchmod(fd, existing.st_mode & 07777);
        ::close(fd);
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
    if (std::rename(temporary_.c_str(), target_.c_str()) == 0) return true;
    ::unlink(temporary_.c_str());
    return false;
}

}  // namespace zeva
