// Model bytes held as 64-bit words, and the scrambled form in which the
// library keeps liveness models (built-in and files).
//
// Scrambled form: word i (little-endian) exclusive-ORed with output i of
// MT19937-64 seeded by ScrambleSeed(word count). The conversion is its own
// inverse; pass_through() applies it in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

// The generator's seed for a model of `wordCount` words: the SplitMix64
// finaliser applied to the count exclusive-ORed with the constant
// 0x5A4556414D4F444C ("ZEVAMODL").
uint64_t ScrambleSeed(uint64_t wordCount);

template <class T>
class buffer;

// An owned array of 64-bit words; a null array is an empty buffer.
template <>
class buffer<unsigned long long> {
public:
    buffer() = default;
    // A zero-filled buffer of `count` words.
    explicit buffer(size_t count);
    // Copy of `count` words.
    buffer(const unsigned long long* words, size_t count);
    // Reads a model file: (length + 7) / 8 words, the bytes of a last partial
    // word beyond the file's end zero; then converted by pass_through().
    // Stays empty when the file cannot be opened or read, or is larger than
    // kMaxModelFileBytes.
    explicit buffer(const char* path);

    enum class FileOutcome { kRead, kNotOpened, kTooLarge, kNotRead };
    // Reads a model file into words as buffer(path) does and tells how it
    // went; words stay empty unless it was read. A file too large is not
    // read at all.
    static FileOutcome ReadFile(const char* path, buffer& words);
    ~buffer() { delete[] words_; }
    buffer(buffer&& o) noexcept : count_(o.count_), words_(o.words_) {
        o.count_ = 0;
        o.words_ = nullptr;
    }
    buffer& operator=(buffer&& o) noexcept {
        std::swap(count_, o.count_);
        std::swap(words_, o.words_);
        return *this;
    }
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;

    // The largest model file read. The files are liveness networks over a
    // 224 x 224 picture: the built-in one is 3.1 MB, and networks of the
    // MobileNet or ResNet-18 class stay well under this.
    static constexpr uint64_t kMaxModelFileBytes = uint64_t(64) << 20;

    bool empty() const { return words_ == nullptr; }
    size_t size() const { return count_; }
    unsigned long long* data() { return words_; }
    const unsigned long long* data() const { return words_; }
    void swap(buffer& o) noexcept {
        std::swap(count_, o.count_);
        std::swap(words_, o.words_);
    }

    // Converts the words in place between the scrambled and the plain form.
    void pass_through();

private:
    size_t count_ = 0;
    unsigned long long* words_ = nullptr;
};
