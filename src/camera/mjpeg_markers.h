// Cuts complete JPEG images out of a byte stream at their start (FF D8) and
// end (FF D9) markers, wherever the stream is split into chunks. Everything
// between images (HTTP headers, multipart boundaries and part headers) is
// skipped; inside an image a second FF D8 is ordinary data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class MjpegMarkerParser {
public:
    // The frame buffer starts at one growth step, at least doubles when a
    // frame outgrows it (in whole steps) and never grows beyond the limit; a
    // frame that does not fit ends the stream.
    static constexpr size_t kGrowthStep = size_t(2) << 20;      // 2 MiB
    static constexpr size_t kCapacityLimit = size_t(256) << 20;  // 256 MiB

    // Receives each complete image, FF D8 through FF D9 inclusive. The bytes
    // are valid only during the call.
    using FrameSink = std::function<void(const uint8_t* frame, size_t length)>;

    explicit MjpegMarkerParser(FrameSink sink, size_t growthStep = kGrowthStep,
                               size_t capacityLimit = kCapacityLimit);

    // Scans one chunk; complete images go to the sink in stream order.
    // False when an image outgrows the buffer limit or the buffer cannot be
    // allocated: the stream cannot go on.
    bool Feed(const uint8_t* data, size_t size);

    bool waiting_for_start() const { return waiting_; }
    size_t capacity() const { return capacity_; }
    size_t used() const { return used_; }

private:
    bool Append(const uint8_t* bytes, size_t count);
    void Publish();

    FrameSink sink_;
    size_t step_;
    size_t limit_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_ = 0;
    size_t used_ = 0;
    bool waiting_ = true;      // looking for FF D8; else inside an image
    bool pendingFF_ = false;   // the previous chunk ended with FF
};
