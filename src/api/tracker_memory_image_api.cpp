// The memory image family of the interface: save, measure, load, convert.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "frame/export_guard.h"
#include "frame/replace_file.h"
#include "image/regular_file.h"
#include "tracker/memory_image.h"
#include "tracker/tracker_table.h"
#include "zeva.h"

namespace {

// Writes the image into a fresh file beside `path` and renames it over
// `path` only when every write, the flush to disk and the close succeeded.
int save_to_file(TTracker& tracker, const char* path) {
    zeva::ReplacementFile replacement;
    if (!replacement.open(path)) return ZEVA_E_READ_WRITE;
    // Without O_CREAT, this open succeeds only if replacement.open left a file at the temporary
    // path.
    const int fd = ::open(replacement.temporary_path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return ZEVA_E_READ_WRITE;
    zeva::FileSink sink(fd);
    // The image locks are held only while the bytes are produced. Flushing and syncing happen
    // after they are released.
    int status = WithMemoryImageLocks(tracker, [&] { return WriteTrackerMemory(tracker, sink); });
    // The first failure is kept. close still runs so the descriptor is not leaked, and commit is
    // reached only if every step succeeded.
    if (status == ZEVA_SUCCESS && (!sink.finish() || ::fsync(fd) != 0)) status = ZEVA_E_READ_WRITE;
    if (::close(fd) != 0 && status == ZEVA_SUCCESS) status = ZEVA_E_READ_WRITE;
    if (status != ZEVA_SUCCESS) return status;
    return replacement.commit() ? ZEVA_SUCCESS : ZEVA_E_READ_WRITE;
}

// Measuring and writing happen under the same locks, so the length checked is the length written.
// The sink is bounded to that length, so for a 1000-byte buffer and an 800-byte image only 800
// bytes are written.
int save_to_buffer(TTracker& tracker, void* buffer, int64_t size) {
    return WithMemoryImageLocks(tracker, [&] {
        int64_t length = 0;
        const int status = MeasureTrackerMemory(tracker, length);
        if (status != ZEVA_SUCCESS) return status;
        if (size < length) return ZEVA_E_SHORT_BUFFER;
        zeva::MemorySink sink(buffer, size_t(length));
        return WriteTrackerMemory(tracker, sink);
    });
}

// The image is read completely before installing. A read failure therefore never reaches
// InstallLoadedTracker.
int load(zeva::ImageSource& source, ZEVA_TrackerHandle* handle) {
    LoadedTrackerMemory loaded;
    const int status = ReadTrackerMemory(source, loaded);
    if (status != ZEVA_SUCCESS) return status;
    return InstallLoadedTracker(std::move(loaded), handle);
}

int load_from_file(const char* path, ZEVA_TrackerHandle* handle) {
    // Only regular files are read: a FIFO or a device cannot be opened.
    const int fd = zeva::open_regular_fd(path);
    // Any failure to open is reported as ZEVA_E_MISSING_FILE.
    if (fd < 0) return ZEVA_E_MISSING_FILE;
    struct stat st {};
    int status = ZEVA_E_READ_WRITE;
    // The file size from fstat bounds the source. If fstat fails, the status stays
    // ZEVA_E_READ_WRITE.
    if (::fstat(fd, &st) == 0) {
        try {
            zeva::FileSource source(fd, uint64_t(st.st_size));
            status = load(source, handle);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    ::close(fd);
    return status;
}

template <class F>
int with_tracker(ZEVA_TrackerHandle handle, F&& body) {
    TrackerHold hold(handle);
    if (!hold) return ZEVA_E_BAD_ARGUMENT;
    return body(*hold.get());
}

}  // namespace

extern "C" ZEVA_API int ZEVA_SaveTrackerMemoryToFile(ZEVA_TrackerHandle tracker, const char* path) {
    return zeva::exported_call([&] {
        if (!path) return ZEVA_E_BAD_ARGUMENT;
        return with_tracker(tracker, [&](TTracker& t) { return save_to_file(t, path); });
    });
}

extern "C" ZEVA_API int ZEVA_SaveTrackerMemoryToBuffer(ZEVA_TrackerHandle tracker, void* buffer, int64_t size) {
    return zeva::exported_call([&] {
        if (!buffer) return ZEVA_E_BAD_ARGUMENT;
        // size is not validated here. It is compared only after the image has been measured.
        return with_tracker(tracker, [&](TTracker& t) { return save_to_buffer(t, buffer, size); });
    });
}

extern "C" ZEVA_API int ZEVA_GetTrackerMemoryBufferSize(ZEVA_TrackerHandle tracker, int64_t* size) {
    return zeva::exported_call([&] {
        return with_tracker(tracker, [&](TTracker& t) {
            if (!size) return ZEVA_E_BAD_ARGUMENT;
            return WithMemoryImageLocks(t, [&] { return MeasureTrackerMemory(t, *size); });
        });
    });
}

extern "C" ZEVA_API int ZEVA_LoadTrackerMemoryFromFile(ZEVA_TrackerHandle* tracker, const char* path) {
    return zeva::exported_call([&] {
        if (!tracker || !path) return ZEVA_E_BAD_ARGUMENT;
        return load_from_file(path, tracker);
    });
}

extern "C" ZEVA_API int ZEVA_LoadTrackerMemoryFromBufferEx(ZEVA_TrackerHandle* tracker, const void* buffer,
                                                           int64_t size) {
    return zeva::exported_call([&] {
        // The length bounds every read. A negative length is refused, while zero is accepted and
        // left to the reader.
        if (!tracker || !buffer || size < 0) return ZEVA_E_BAD_ARGUMENT;
        zeva::MemorySource source(buffer, uint64_t(size));
        return load(source, tracker);
    });
}

extern "C" ZEVA_API int ZEVA_LoadTrackerMemoryFromBuffer(ZEVA_TrackerHandle* tracker, const void* buffer) {
    return zeva::exported_call([&] {
        if (!tracker || !buffer) return ZEVA_E_BAD_ARGUMENT;
        // No length: the caller vouches for a whole image. Reading still
        // stops at the first field that fails its check.
        zeva::MemorySource source(buffer, zeva::MemorySource::kUnknownSize);
        return load(source, tracker);
    });
}

extern "C" ZEVA_API int ZEVA_ConvertTrackerTemplates(ZEVA_TrackerHandle tracker) {
    return zeva::exported_call([&] {
        return with_tracker(tracker, [](TTracker& t) {
            // The writer lock keeps every other memory user out while the templates are converted.
            auto_rwlocker mem(t.mtxMemory, auto_rwlocker::writer);
            ConvertTrackerTemplates(t);
            return ZEVA_SUCCESS;
        });
    });
}
