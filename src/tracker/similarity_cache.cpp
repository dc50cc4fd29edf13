/*
 * Holds one process-wide similarity table, its values and width, behind a reader-writer lock in a
 * function-local static. A load reads the whole file into local storage and swaps it in under the
 * writer lock only on success, so a failed load leaves the previous table. SimilarityCacheReader
 * holds the reader lock for its lifetime, so the references it returns stay valid until it is
 * destroyed.
 */
#include "tracker/similarity_cache.h"

#include "image/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pool/never_destroyed.h"
#include "zeva.h"

namespace {

struct SimilarityCache {
    mt_rwmutex lock;
    std::vector<float> values;
    int64_t width = 0;
};

SimilarityCache& cache() {
    static zeva::NeverDestroyed<SimilarityCache> instance;
    return instance.value;
}

// Partial reads are continued and EINTR retried; end of file (0) or any other error fails.
bool read_exact(int fd, void* destination, size_t count) {
    char* out = static_cast<char*>(destination);
    while (count > 0) {
        const ssize_t got = ::read(fd, out, count);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        count -= size_t(got);
    }
    return true;
}

int read_cache_file(int fd, std::vector<float>& values, int64_t& width) {
    struct stat st {};
    // Requiring a regular file makes st_size a trustworthy bound for the count check below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ZEVA_E_READ_WRITE;
    int64_t count = 0;
    if (!read_exact(fd, &count, sizeof count)) return ZEVA_E_READ_WRITE;
    std::printf("%lld\n", static_cast<long long>(count));
    if (!read_exact(fd, &width, sizeof width)) return ZEVA_E_READ_WRITE;
    std::printf("%lld\n", static_cast<long long>(width));
    std::fflush(stdout);
    // The announced values must be in the file before anything is allocated.
    const int64_t available = (int64_t(st.st_size) - 16) / int64_t(sizeof(float));
    if (count < 0 || count > available) return ZEVA_E_READ_WRITE;
    values.resize(size_t(count));
    if (count > 0 && !read_exact(fd, values.data(), size_t(count) * sizeof(float))) return ZEVA_E_READ_WRITE;
    return ZEVA_SUCCESS;
}

}  // namespace

int LoadSimilarityCache(const char* path) {
    const int fd = zeva::open_regular_fd(path);
    if (fd < 0) {
        std::printf("err loading cache\n");
        std::fflush(stdout);
        return ZEVA_E_GENERAL;
    }
    std::vector<float> values;
    int64_t width = 0;
    int status = ZEVA_E_READ_WRITE;
    // The resize can throw bad_alloc, which is caught here and turned into a read error.
    try {
        status = read_cache_file(fd, values, width);
    } catch (...) {
        status = ZEVA_E_READ_WRITE;
    }
    ::close(fd);
    if (status != ZEVA_SUCCESS) return status;

    SimilarityCache& c = cache();
    auto_rwlocker lock(c.lock, auto_rwlocker::writer);
    // The previous values move into the local vector, which is freed after the writer lock is
    // released.
    c.values.swap(values);
    c.width = width;
    return ZEVA_SUCCESS;
}

void ReleaseSimilarityCache() {
    SimilarityCache& c = cache();
    c.lock.lock_w();
    // Swapping with an empty temporary gives back the capacity, which clear() would keep.
    std::vector<float>().swap(c.values);
    c.width = 0;
    c.lock.unlock_w();
}

// The reader lock is held until destruction, so loads and releases wait for every live reader.
SimilarityCacheReader::SimilarityCacheReader() { cache().lock.lock_r(); }
SimilarityCacheReader::~SimilarityCacheReader() { cache().lock.unlock_r(); }
const std::vector<float>& SimilarityCacheReader::values() const { return cache().values; }
int64_t SimilarityCacheReader::width() const { return cache().width; }
