#include "frame/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace zeva {

namespace {
std::atomic<unsigned> g_counter{0};
constexpr size_t kMaxBaseInTemporaryName = 200;  // keeps the name below NAME_MAX
}  // namespace

ReplacementFile::~ReplacementFile() {
    if (pending_) ::unlink(temporary_.c_str());
}

bool ReplacementFile::open(const std::string& target) {
    if (target.empty() || target.back() == '/') return false;
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && (S_ISDIR(existing.st_mode) || ::access(target.c_str(), W_OK) != 0)) return false;

    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > kMaxBaseInTemporaryName) base.resize(kMaxBaseInTemporaryName);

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
