/*
 * Implements the file-descriptor sink and source of the image. FileSink gathers writes in a 1 MiB
 * buffer of its own, and the data reaches the file only after finish(). FileSource hands out bytes
 * from a 1 MiB buffer that it refills from the file, and it never reads past the size it was
 * given.
 */
#include "tracker/memory_image_io.h"

#include "frame/replace_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zeva {

// Pointing cur_ and end_ at the whole buffer lets put() copy inline until 1 MiB is pending.
FileSink::FileSink(int fd) : fd_(fd), buffer_(size_t(1) << 20) {
    cur_ = buffer_.data();
    end_ = cur_ + buffer_.size();
}

// spill() runs only when n exceeds the room left. The pending bytes go out first. A span of at
// least the buffer size is then written directly, and a smaller one starts the emptied buffer,
// where it always fits. After a failed write, later spills drop their data.
void FileSink::spill(const void* data, size_t n) {
    if (!ok_) return;
    if (!WriteAll(fd_, buffer_.data(), size_t(cur_ - buffer_.data()))) ok_ = false;
    cur_ = buffer_.data();
    if (n >= buffer_.size()) {
        if (ok_ && !WriteAll(fd_, static_cast<const char*>(data), n)) ok_ = false;
        return;
    }
    std::memcpy(cur_, data, n);
    cur_ += n;
}

bool FileSink::finish() {
    if (ok_ && !WriteAll(fd_, buffer_.data(), size_t(cur_ - buffer_.data()))) ok_ = false;
    cur_ = buffer_.data();
    return ok_;
}

bool FileSource::read(void* destination, size_t n) {
    // A failed check sets left_ to zero, so every later read fails too.
    if (n > left_) {
        left_ = 0;
        return false;
    }
    char* out = static_cast<char*>(destination);
    while (n > 0) {
        if (begin_ == end_) {
            // Large blocks go straight to the destination.
            char* target = n >= buffer_.size() ? out : buffer_.data();
            // A small request refills the buffer with at most left_ bytes, so the file is never
            // read beyond its given size. A direct read may return part of n; the loop then asks
            // again for the rest.
            const size_t want = n >= buffer_.size() ? n : std::min<uint64_t>(buffer_.size(), left_);
            ssize_t got;
            do {
                got = ::read(fd_, target, want);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {  // the file shrank or failed
                left_ = 0;
                return false;
            }
            if (target == out) {
                out += got;
                n -= size_t(got);
                left_ -= uint64_t(got);
                continue;
            }
            begin_ = 0;
            end_ = size_t(got);
        }
        const size_t take = std::min(n, end_ - begin_);
        std::memcpy(out, buffer_.data() + begin_, take);
        begin_ += take;
        out += take;
        n -= take;
        left_ -= take;
    }
    return true;
}

}  // namespace zeva
