// The input of a fuzz target that reads it through a file: a file in memory
// (memfd) that the library opens by its path /proc/self/fd/N. Nothing goes
// to the temporary folder, so nothing is left there however a run ends (a
// finding, a timeout, Ctrl-C), and runs side by side cannot share a file.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

class FuzzInputFile {
public:
    // Without memfd (or /proc) the target would skip its file half in
    // silence: it stops instead.
    FuzzInputFile() : fd_(memfd_create("zeva-fuzz-input", MFD_CLOEXEC)) {
        if (fd_ < 0 || ::access(("/proc/self/fd/" + std::to_string(fd_)).c_str(), R_OK) != 0) {
            std::fprintf(stderr, "fuzz input file: no memfd or no /proc\n");
            std::abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    FuzzInputFile(const FuzzInputFile&) = delete;
    FuzzInputFile& operator=(const FuzzInputFile&) = delete;

    // The file now holds exactly these bytes; false when it could not.
    bool Write(const uint8_t* data, size_t size) {
        if (fd_ < 0 || ::ftruncate(fd_, 0) != 0) return false;
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::pwrite(fd_, data + done, size - done, off_t(done));
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    const char* Path() const { return path_.c_str(); }

private:
    int fd_;
    std::string path_;
};
