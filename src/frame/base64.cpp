/*
 * Converts bytes to base64 text and back by chaining libcrypto's base64 filter onto a memory sink
 * or source, with the library taken from crypto_library() on each call, so a library that cannot
 * be loaded makes every conversion return null. Text from base64() ends without a line feed, and
 * unbase64() adds one back so that the filter decodes the last line. Beside them are a hex decoder
 * and three helpers over std::rand().
 */
#include "frame/base64.h"

#include <openssl/buffer.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/crypto_library.h"
#include "zeva.h"

namespace {

// Frees the whole pushed chain, filter and memory BIO together, on every return after the push, so
// the early returns there need no cleanup of their own.
struct BioChain {
    const CryptoLibrary& lib;
    BIO* chain = nullptr;
    ~BioChain() {
        if (chain) lib.free_all(chain);
    }
};

// Any character that is not a hex digit counts as 0, so malformed hex still yields a byte.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

}  // namespace

// Example: 100 bytes give 4 * 34 = 136 characters on 3 lines of at most 64, so 136 + 2 line feeds
// = 138.
int64_t base64_text_length(int64_t length) {
    if (length <= 0) return 0;
    const int64_t characters = 4 * ((length + 2) / 3);
    const int64_t lines = (characters + 63) / 64;
    return characters + lines - 1;  // the last line feed gives way to the NUL
}

char* base64(const unsigned char* data, int length) {
    if (!data || length <= 0) return nullptr;
    const CryptoLibrary* lib = crypto_library();
    if (!lib) return nullptr;
    BIO* filter = lib->bio_new(lib->f_base64());
    BIO* sink = lib->bio_new(lib->s_mem());
    // Before the push the two BIOs are separate, so each one that was created is freed alone.
    if (!filter || !sink) {
        if (filter) lib->free(filter);
        if (sink) lib->free(sink);
        return nullptr;
    }
    BioChain bio{*lib, lib->push(filter, sink)};
    // The flush makes the filter write its last partial group and its final line feed into the
    // sink.
    if (lib->write(bio.chain, data, length) != length || lib->ctrl(bio.chain, BIO_CTRL_FLUSH, 0, nullptr) != 1)
        return nullptr;
    BUF_MEM* mem = nullptr;
    // The buffer belongs to the sink and dies with the chain, so it is copied out before bio's
    // destructor runs.
    lib->ctrl(sink, BIO_C_GET_BUF_MEM_PTR, 0, &mem);
    if (!mem || mem->length == 0) return nullptr;
    // The filter ends every line, the last one included, with a line feed;
    // the terminating NUL takes the last one's place.
    size_t n = mem->length;
    char* text = static_cast<char*>(std::malloc(n));
    if (!text) return nullptr;
    std::memcpy(text, mem->data, n - 1);
    text[n - 1] = '\0';
    return text;
}

unsigned char* unbase64(const char* text, int length, int* decodedLength) {
    if (!text || !decodedLength || length <= 0) return nullptr;
    const CryptoLibrary* lib = crypto_library();
    if (!lib) return nullptr;
    auto* out = static_cast<unsigned char*>(std::calloc(size_t(length), 1));
    if (!out) return nullptr;
    // The filter reads a last line only when it is ended; base64() leaves
    // the final line feed off, so one is added to a copy.
    std::string lines(text, size_t(length));
    if (lines.back() != '\n') lines.push_back('\n');
    BIO* filter = lib->bio_new(lib->f_base64());
    BIO* source = lib->new_mem_buf(lines.data(), int(lines.size()));
    if (!filter || !source) {
        if (filter) lib->free(filter);
        if (source) lib->free(source);
        std::free(out);
        return nullptr;
    }
    BioChain bio{*lib, lib->push(filter, source)};
    *decodedLength = lib->read(bio.chain, out, length);
    return out;
}

unsigned char* unhex(const unsigned char* text, int length) {
    if (!text || length < 2) return nullptr;
    const int n = length / 2;
    auto* out = static_cast<unsigned char*>(std::malloc(size_t(n)));
    if (!out) return nullptr;
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(16 * hex_value(text[2 * i]) + hex_value(text[2 * i + 1]));
    return out;
}

double rand_u() { return std::rand() / 2147483647.0; }

double rand_g(float mean, float sigma) {
    double u, v, s;
    // Points outside the unit circle, or at its centre where log(s) / s has no value, are drawn
    // again, so s stays in (0, 1).
    do {
        u = 2.0 * std::rand() / 2147483647.0 - 1.0;
        v = 2.0 * std::rand() / 2147483647.0 - 1.0;
        s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    return mean + sigma * u * std::sqrt(-2.0 * std::log(s) / s);
}

int rand_i(int n) { return int(n * (std::rand() / 2147483647.0)); }
