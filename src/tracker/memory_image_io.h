// Byte sinks and sources of the tracker memory image.
//
// Sinks buffer small writes inline and hand larger spans to spill(); a sink
// that fails stays failed. Sources are bounded: read() never goes past the
// bytes that remain, and remaining() lets a reader check a count before it
// allocates anything for it.
#pragma once

#include <cstdint>
#include <cstring>
#include <streambuf>
#include <string>
#include <vector>

namespace zeva {

class ImageSink {
public:
    virtual ~ImageSink() = default;
    void put(const void* data, size_t n) {
        if (n <= size_t(end_ - cur_)) {
            std::memcpy(cur_, data, n);
            cur_ += n;
        } else {
            spill(data, n);
        }
    }
    bool ok() const { return ok_; }

protected:
    virtual void spill(const void* data, size_t n) = 0;
    char* cur_ = nullptr;
    char* end_ = nullptr;
    bool ok_ = true;
};

// Writes into a stream buffer (a streambuf_counter measures the image).
class StreambufSink : public ImageSink {
public:
    explicit StreambufSink(std::streambuf& out) : out_(out) {}

protected:
    void spill(const void* data, size_t n) override {
        if (out_.sputn(static_cast<const char*>(data), std::streamsize(n)) != std::streamsize(n)) ok_ = false;
    }

private:
    std::streambuf& out_;
};

// Writes into caller memory of a known size; overrunning it fails.
class MemorySink : public ImageSink {
public:
    MemorySink(void* buffer, size_t size) {
        cur_ = static_cast<char*>(buffer);
        end_ = cur_ + size;
    }

protected:
    void spill(const void*, size_t) override { ok_ = false; }
};

// Writes to a file descriptor through a buffer of its own.
class FileSink : public ImageSink {
public:
    explicit FileSink(int fd);
    // Writes what is buffered; false when any write failed.
    bool finish();

protected:
    void spill(const void* data, size_t n) override;

private:
    int fd_;
    std::vector<char> buffer_;
};

class ImageSource {
public:
    virtual ~ImageSource() = default;
    // Copies the next n bytes; false, reading nothing more, when fewer remain.
    virtual bool read(void* destination, size_t n) = 0;
    virtual uint64_t remaining() const = 0;
    // False when nothing but the caller's word bounds the reads.
    virtual bool bounded() const { return true; }
};

// Caller memory. Without a known size (kUnknownSize) nothing bounds the
// reads: the caller vouches that the buffer holds a whole image.
class MemorySource : public ImageSource {
public:
    static constexpr uint64_t kUnknownSize = UINT64_MAX;
    MemorySource(const void* data, uint64_t size)
        : p_(static_cast<const char*>(data)), left_(size), bounded_(size != kUnknownSize) {}
    bool read(void* destination, size_t n) override {
        if (n > left_) {
            left_ = 0;
            return false;
        }
        std::memcpy(destination, p_, n);
        p_ += n;
        left_ -= n;
        return true;
    }
    uint64_t remaining() const override { return left_; }
    bool bounded() const override { return bounded_; }

private:
    const char* p_;
    uint64_t left_;
    bool bounded_;
};

// A regular file, read through a buffer; its size bounds the reads.
class FileSource : public ImageSource {
public:
    FileSource(int fd, uint64_t size) : fd_(fd), left_(size), buffer_(size_t(1) << 20) {}
    bool read(void* destination, size_t n) override;
    uint64_t remaining() const override { return left_; }

private:
    int fd_;
    uint64_t left_;  // bytes of the file not yet handed out
    std::vector<char> buffer_;
    size_t begin_ = 0, end_ = 0;  // buffered bytes not yet handed out
};

}  // namespace zeva
