#include "camera/mjpeg_markers.h"

#include <cstring>
#include <new>

namespace {
constexpr uint8_t kMarker = 0xFF;
constexpr uint8_t kStartOfImage = 0xD8;
constexpr uint8_t kEndOfImage = 0xD9;
const uint8_t kStartMarker[2] = {kMarker, kStartOfImage};
}  // namespace

MjpegMarkerParser::MjpegMarkerParser(FrameSink sink, size_t growthStep, size_t capacityLimit)
    : sink_(std::move(sink)), step_(growthStep ? growthStep : 1), limit_(capacityLimit) {}

bool MjpegMarkerParser::Append(const uint8_t* bytes, size_t count) {
    if (count == 0) return true;
    if (count > capacity_ - used_) {
        // The frame must fit within the limit; the buffer at least doubles
        // (a whole number of steps, at most the limit), so that a large frame
        // arriving in small chunks is copied a few times, not once a step.
        if (used_ > limit_ || count > limit_ - used_) return false;
        const size_t needed = used_ + count;
        size_t grown = (needed / step_ + (needed % step_ != 0)) * step_;
        if (capacity_ <= limit_ / 2 && grown < capacity_ * 2) grown = capacity_ * 2;
        if (grown > limit_ || grown < needed) grown = limit_;
        uint8_t* buffer = new (std::nothrow) uint8_t[grown];
        if (!buffer) return false;
        if (used_) std::memcpy(buffer, buffer_.get(), used_);
        buffer_.reset(buffer);
        capacity_ = grown;
    }
    std::memcpy(buffer_.get() + used_, bytes, count);
    used_ += count;
    return true;
}

void MjpegMarkerParser::Publish() {
    sink_(buffer_.get(), used_);
    used_ = 0;
}

bool MjpegMarkerParser::Feed(const uint8_t* data, size_t size) {
    if (size == 0) return true;
    size_t pos = 0;
    if (pendingFF_) {
        pendingFF_ = false;
        // The FF that ended the previous chunk pairs with this first byte.
        if (waiting_ && data[0] == kStartOfImage) {
            if (!Append(kStartMarker, 2)) return false;
            waiting_ = false;
            pos = 1;
        } else if (!waiting_ && data[0] == kEndOfImage) {
            // The FF is already in the buffer with the rest of the image.
            if (!Append(data, 1)) return false;
            Publish();
            waiting_ = true;
            pos = 1;
        }
    }
    size_t runStart = pos;  // first byte of the image not yet appended
    while (pos < size) {
        const void* hit = std::memchr(data + pos, kMarker, size - pos);
        if (!hit) {
            pos = size;
            break;
        }
        const size_t at = size_t(static_cast<const uint8_t*>(hit) - data);
        if (at + 1 == size) {
            pendingFF_ = true;
            pos = size;
            break;
        }
        const uint8_t next = data[at + 1];
        if (waiting_ && next == kStartOfImage) {
            if (!Append(kStartMarker, 2)) return false;
            waiting_ = false;
            pos = runStart = at + 2;
        } else if (!waiting_ && next == kEndOfImage) {
            if (!Append(data + runStart, at + 2 - runStart)) return false;
            Publish();
            waiting_ = true;
            pos = at + 2;
        } else {
            pos = at + 1;
        }
    }
    // An image still open keeps the rest of the chunk, a trailing FF included.
    if (!waiting_ && !Append(data + runStart, size - runStart)) return false;
    return true;
}
