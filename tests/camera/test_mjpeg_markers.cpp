// The marker scan that cuts JPEG images out of a camera stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "camera/mjpeg_markers.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(uint8_t(x));
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Scan {
    std::vector<Bytes> frames;
    bool ok = true;
};

// Feeds the stream cut at the given offsets.
Scan Feed(const Bytes& stream, const std::vector<size_t>& cuts, size_t step = MjpegMarkerParser::kGrowthStep,
          size_t limit = MjpegMarkerParser::kCapacityLimit) {
    Scan s;
    MjpegMarkerParser p([&](const uint8_t* f, size_t n) { s.frames.emplace_back(f, f + n); }, step, limit);
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t to : ends) {
        if (s.ok) s.ok = p.Feed(stream.data() + from, to - from);
        from = to;
    }
    return s;
}

const Bytes kFrameA = B({0xFF, 0xD8, 0x01, 0xFF, 0x00, 0x02, 0xFF, 0xD9});
const Bytes kFrameB = B({0xFF, 0xD8, 0xFF, 0xD8, 0x33, 0xFF, 0xFF, 0xD9});  // inner FF D8 is data

struct StreamCase {
    const char* name;
    Bytes stream;
    std::vector<Bytes> frames;
};

std::vector<StreamCase> Cases() {
    const Bytes head = Text("HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=x\r\n\r\n");
    const Bytes part = Text("--x\r\nContent-Type: image/jpeg\r\n\r\n");
    return {
        {"headers without a start marker are skipped", Cat({head, part, kFrameA, Text("\r\n")}), {kFrameA}},
        {"two frames in a row", Cat({head, part, kFrameA, part, kFrameB}), {kFrameA, kFrameB}},
        {"stray bytes and lone markers between frames", Cat({B({0xFF, 0xD9, 0xFF, 0x00, 0xFF}), kFrameA}), {kFrameA}},
        {"frame still open at the end", Cat({kFrameA, B({0xFF, 0xD8, 0x10, 0x20})}), {kFrameA}},
        {"FF FF D8 starts a frame", Cat({B({0xFF}), kFrameA}), {kFrameA}},
        {"nothing", Bytes{}, {}},
    };
}

TEST(MjpegMarkers, FramesAreTheSameWhereverTheStreamIsCut) {
    for (const StreamCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Scan whole = Feed(c.stream, {});
        ASSERT_TRUE(whole.ok);
        EXPECT_EQ(whole.frames, c.frames);
        // Every cut into two and three chunks, including empty chunks (with a
        // small buffer step: thousands of scans).
        for (size_t i = 0; i <= c.stream.size(); ++i) {
            for (size_t j = i; j <= c.stream.size(); ++j) {
                const Scan split = Feed(c.stream, {i, j}, 16);
                ASSERT_TRUE(split.ok);
                ASSERT_EQ(split.frames, c.frames) << "cuts at " << i << " and " << j;
            }
        }
    }
}

TEST(MjpegMarkers, MarkersSplitAcrossChunks) {
    // FF | D8 while waiting, FF | D9 inside a frame, one byte a chunk.
    const Bytes stream = Cat({Text("junk"), kFrameA});
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
    const Scan s = Feed(stream, everyByte);
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_EQ(s.frames[0], kFrameA);

    MjpegMarkerParser p([](const uint8_t*, size_t) {});
    const Bytes first = B({0x00, 0xFF});
    ASSERT_TRUE(p.Feed(first.data(), first.size()));
    EXPECT_TRUE(p.waiting_for_start());
    const Bytes second = B({0xD8, 0x01, 0xFF});
    ASSERT_TRUE(p.Feed(second.data(), second.size()));
    EXPECT_FALSE(p.waiting_for_start());
    EXPECT_EQ(p.used(), 4u);  // FF D8 01 FF
    const Bytes third = B({0xD9});
    ASSERT_TRUE(p.Feed(third.data(), third.size()));
    EXPECT_TRUE(p.waiting_for_start());
    EXPECT_EQ(p.used(), 0u);
}

// A large frame that arrives in small chunks is copied into a grown buffer
// a few times, not once every step: the capacity at least doubles each
// time (a 250 MiB frame took 125 copies of up to 248 MiB before).
TEST(MjpegMarkers, BufferGrowsGeometrically) {
    constexpr size_t kStep = 1024, kLimit = size_t(1) << 20, kChunk = 100;
    Bytes frame = B({0xFF, 0xD8});
    frame.resize(kLimit - 2, 0x5A);
    frame.push_back(0xFF);
    frame.push_back(0xD9);
    size_t frames = 0;
    MjpegMarkerParser p([&](const uint8_t*, size_t n) { frames += n == kLimit; }, kStep, kLimit);
    std::vector<size_t> capacities;
    for (size_t at = 0; at < frame.size(); at += kChunk) {
        ASSERT_TRUE(p.Feed(frame.data() + at, std::min(kChunk, frame.size() - at))) << at;
        if (capacities.empty() || capacities.back() != p.capacity()) capacities.push_back(p.capacity());
    }
    EXPECT_EQ(frames, 1u);  // the frame fills the limit exactly
    // 1 KiB, 2 KiB, ... 1 MiB: 11 sizes where steps of 1 KiB took 1,024.
    ASSERT_EQ(capacities.size(), 11u);
    for (size_t i = 1; i < capacities.size(); ++i) EXPECT_EQ(capacities[i], 2 * capacities[i - 1]);
}

TEST(MjpegMarkers, BufferGrowsInStepsUpToItsLimit) {
    // Step 16, limit 64: a 40-byte frame fits after growing, a 70-byte one
    // ends the stream, in one chunk or byte by byte.
    const auto frameOf = [](size_t n) {
        Bytes f = B({0xFF, 0xD8});
        f.resize(n - 2, 0x5A);
        f.push_back(0xFF);
        f.push_back(0xD9);
        return f;
    };
    const Bytes fits = frameOf(40), tooLarge = frameOf(70);
    Scan s = Feed(fits, {}, 16, 64);
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_EQ(s.frames[0], fits);

    MjpegMarkerParser p([](const uint8_t*, size_t) {}, 16, 64);
    ASSERT_TRUE(p.Feed(fits.data(), 3));
    EXPECT_EQ(p.capacity(), 16u);
    ASSERT_TRUE(p.Feed(fits.data() + 3, 20));  // 23 bytes: doubled to 32
    EXPECT_EQ(p.capacity(), 32u);

    EXPECT_FALSE(Feed(tooLarge, {}, 16, 64).ok);
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < tooLarge.size(); ++i) everyByte.push_back(i);
    EXPECT_FALSE(Feed(tooLarge, everyByte, 16, 64).ok);
    // A frame over one default step (2 MiB) is published whole.
    const Bytes big = frameOf((size_t(5) << 20) + 123);
    s = Feed(big, {1000, big.size() / 2});
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_TRUE(s.frames[0] == big);
}

}  // namespace
