#include "frame/save_temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "pool/never_destroyed.h"

namespace zeva {

namespace {

constexpr char kMark[] = ".zeva-";
constexpr char kEnd[] = ".tmp";
constexpr size_t kRandomDigits = 16, kCheckDigits = 8;
constexpr size_t kMarkLength = sizeof kMark - 1, kEndLength = sizeof kEnd - 1;

// The check a name carries: FNV-1a over the target's name and the random
// part. Not a secret; it only makes a name of the user's that merely looks
// like a save's fail the test (one chance in 4 billion).
uint32_t name_check(const char* base, size_t baseLength, const char* random) {
    uint64_t h = 0xcbf29ce484222325ull;
    const auto mix = [&h](const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(p[i])) * 0x100000001b3ull;
    };
    mix("zeva save", 9);
    mix(base, baseLength);
    mix(random, kRandomDigits);
    return uint32_t(h ^ (h >> 32));
}

void put_hex(uint64_t value, size_t digits, char* out) {
    for (size_t i = digits; i-- > 0; value >>= 4) out[i] = "0123456789abcdef"[value & 15];
}

bool all_hex(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f'))) return false;
    return true;
}

uint64_t random_bits() {
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == ssize_t(sizeof bits)) return bits;
    // No entropy yet (early boot): the name need only differ from the
    // others in the folder, which the creation checks anyway.
    static std::atomic<uint64_t> counter{0};
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return (uint64_t(now.tv_sec) << 32) ^ uint64_t(now.tv_nsec) ^ (uint64_t(::getpid()) << 40) ^
           (counter.fetch_add(1) * 0x9e3779b97f4a7c15ull);
}

// The folders this process has looked through lately, by path and identity
// (a folder made anew at a path, or another one at the same place on disk,
// is looked through again).
struct SweptFolder {
    std::string path;
    dev_t device;
    ino_t inode;
    std::chrono::steady_clock::time_point at;
};

struct SweptFolders {
    std::mutex mutex;
    std::vector<SweptFolder> folders;  // guarded by mutex
};

SweptFolders& swept_folders() {
    static zeva::NeverDestroyed<SweptFolders> s;  // a save may run during exit
    return s.value;
}

// Whether this process should look through the folder now; notes that it
// does.
bool due_for_sweep(const std::string& path, const struct stat& folder) {
    constexpr size_t kRemembered = 64;
    const auto now = std::chrono::steady_clock::now();
    SweptFolders& swept = swept_folders();
    std::lock_guard<std::mutex> lock(swept.mutex);
    std::vector<SweptFolder>& list = swept.folders;
    for (SweptFolder& f : list) {
        if (f.device != folder.st_dev || f.inode != folder.st_ino || f.path != path) continue;
        if (now - f.at < kStaleAfter) return false;
        f.at = now;
        return true;
    }
    if (list.size() >= kRemembered) {
        size_t oldest = 0;
        for (size_t i = 1; i < list.size(); ++i)
            if (list[i].at < list[oldest].at) oldest = i;
        list.erase(list.begin() + long(oldest));
    }
    list.push_back({path, folder.st_dev, folder.st_ino, now});
    return true;
}

bool unchanged_for_long(const struct stat& info) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - info.st_mtim.tv_sec >= time_t(kStaleAfter.count());
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the entry `name` of the open folder when it is a leftover.
void remove_if_stale(int folder, const char* name) {
    struct stat named {};
    if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        named.st_uid != ::geteuid() || !unchanged_for_long(named))
        return;
    const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened {};
    // A read lock is refused while the save's write lock is held.
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    if (::fstat(fd, &opened) == 0 && same_file(opened, named) && unchanged_for_long(opened) &&
        ::fcntl(fd, F_OFD_SETLK, &probe) == 0) {
        // Still the file just tested (nothing took its name meanwhile).
        struct stat again {};
        if (::fstatat(folder, name, &again, AT_SYMLINK_NOFOLLOW) == 0 && same_file(again, opened))
            ::unlinkat(folder, name, 0);
    }
    ::close(fd);
}

}  // namespace

std::string temporary_name(const std::string& base) {
    char tail[kMarkLength + kRandomDigits + 1 + kCheckDigits + kEndLength];
    char* p = tail;
    std::memcpy(p, kMark, kMarkLength);
    p += kMarkLength;
    char* random = p;
    put_hex(random_bits(), kRandomDigits, p);
    p += kRandomDigits;
    *p++ = '-';
    put_hex(name_check(base.data(), base.size(), random), kCheckDigits, p);
    p += kCheckDigits;
    std::memcpy(p, kEnd, kEndLength);
    return "." + base + std::string(tail, sizeof tail);
}

bool is_temporary_name(const char* name) {
    const size_t n = std::strlen(name);
    constexpr size_t kTail = kMarkLength + kRandomDigits + 1 + kCheckDigits + kEndLength;
    if (n < 2 + kTail || name[0] != '.') return false;
    const char* tail = name + n - kTail;
    const char* random = tail + kMarkLength;
    const char* check = random + kRandomDigits + 1;
    if (std::memcmp(tail, kMark, kMarkLength) != 0 || !all_hex(random, kRandomDigits) || random[kRandomDigits] != '-' ||
        !all_hex(check, kCheckDigits) || std::memcmp(check + kCheckDigits, kEnd, kEndLength) != 0)
        return false;
    char expected[kCheckDigits];
    put_hex(name_check(name + 1, size_t(tail - name - 1), random), kCheckDigits, expected);
    return std::memcmp(expected, check, kCheckDigits) == 0;
}

bool hold_temporary(int fd) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

void remove_stale_temporaries(const std::string& folder) {
    const char* path = folder.empty() ? "." : folder.c_str();
    struct stat info {};
    if (::stat(path, &info) != 0 || !S_ISDIR(info.st_mode) || !due_for_sweep(folder, info)) return;
    DIR* dir = ::opendir(path);
    if (!dir) return;
    // Names first, then the tests: the folder is not changed while it is read.
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(dir))
        if ((entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) && is_temporary_name(entry->d_name))
            candidates.emplace_back(entry->d_name);
    for (const std::string& name : candidates) remove_if_stale(::dirfd(dir), name.c_str());
    ::closedir(dir);
}

}  // namespace zeva
