// libFuzzer target: the camera stream's marker scan fed arbitrary bytes in
// arbitrary chunks. The images found must not depend on the chunking (up to
// an image that outgrows the buffer), and each must run from FF D8 to FF D9.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "camera/mjpeg_markers.h"

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

// A small buffer step and limit, so growth and overflow are reached often.
constexpr size_t kStep = 64;
constexpr size_t kLimit = 4096;

bool Scan(const std::vector<uint8_t>& stream, const std::vector<size_t>& chunks, Frames& frames) {
    MjpegMarkerParser parser([&](const uint8_t* f, size_t n) { frames.emplace_back(f, f + n); }, kStep, kLimit);
    size_t pos = 0;
    for (size_t i = 0; pos < stream.size(); ++i) {
        const size_t n = i < chunks.size() ? std::min(chunks[i], stream.size() - pos) : stream.size() - pos;
        if (!parser.Feed(stream.data() + pos, n)) return false;
        if (parser.capacity() > kLimit || parser.used() > parser.capacity()) __builtin_trap();
        pos += n;
    }
    return true;
}

bool IsPrefix(const Frames& a, const Frames& b) {
    if (a.size() > b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<size_t> chunks(in.ConsumeIntegralInRange<size_t>(0, 32));
    for (size_t& c : chunks) c = in.ConsumeIntegralInRange<size_t>(0, 300);
    const std::vector<uint8_t> stream = in.ConsumeRemainingBytes<uint8_t>();

    Frames whole, split;
    const bool wholeOk = Scan(stream, {}, whole);
    const bool splitOk = Scan(stream, chunks, split);
    for (const Frames* frames : {&whole, &split}) {
        for (const auto& f : *frames) {
            if (f.size() < 4 || f[0] != 0xFF || f[1] != 0xD8 || f[f.size() - 2] != 0xFF || f.back() != 0xD9)
                __builtin_trap();
        }
    }
    if (wholeOk && splitOk && whole != split) __builtin_trap();
    if (!IsPrefix(whole, split) && !IsPrefix(split, whole)) __builtin_trap();
    return 0;
}
