/*
 * Turns a model file into an owned buffer of plain words. ReadFile sizes the file, reads it into
 * zero-filled words and converts them with pass_through, whose generator is seeded from the word
 * count by ScrambleSeed.
 */
#include "frame/model_words.h"

#include <cstdio>
#include <cstring>
#include <random>

#include <sys/stat.h>
#include <sys/types.h>

#include "image/regular_file.h"

uint64_t ScrambleSeed(uint64_t wordCount) {
    uint64_t z = wordCount ^ 0x5A4556414D4F444CULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

buffer<unsigned long long>::buffer(size_t count) : count_(count), words_(new unsigned long long[count]()) {}

buffer<unsigned long long>::buffer(const unsigned long long* words, size_t count) : buffer(count) {
    if (count) std::memcpy(words_, words, count * sizeof(unsigned long long));
}

buffer<unsigned long long>::buffer(const char* path) { (void)ReadFile(path, *this); }

buffer<unsigned long long>::FileOutcome buffer<unsigned long long>::ReadFile(const char* path, buffer& words) {
    // Emptying words first means every failing path below leaves an empty buffer.
    buffer().swap(words);
    std::FILE* f = zeva::open_regular_file(path);
    if (!f) return FileOutcome::kNotOpened;
    off_t length = -1;
    struct stat st;
    // length stays -1 unless the file is regular and seeks to its end, so a pipe or device ends as
    // kNotRead.
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && fseeko(f, 0, SEEK_END) == 0) length = ftello(f);
    FileOutcome outcome = FileOutcome::kNotRead;
    if (length >= 0 && uint64_t(length) > kMaxModelFileBytes) {
        outcome = FileOutcome::kTooLarge;
    } else if (length >= 0 && fseeko(f, 0, SEEK_SET) == 0) {
        // Rounded up: a 13-byte file gives 2 words, and the 3 bytes past the file's end stay zero
        // from the zero-filling constructor.
        buffer read((size_t(length) + 7) / 8);
        if (std::fread(read.data(), 1, size_t(length), f) == size_t(length)) {
            read.pass_through();
            words.swap(read);
            outcome = FileOutcome::kRead;
        }
    }
    std::fclose(f);
    return outcome;
}

void buffer<unsigned long long>::pass_through() {
    if (!words_) return;
    std::mt19937_64 generator(ScrambleSeed(count_));
    for (size_t i = 0; i < count_; ++i) words_[i] ^= generator();
}
