/*
 * Checks ZEVA_Base64 and its inverse unbase64, along with libcrypto being loaded on demand, the
 * argument checks, the unhex and random helpers, the named resource table and the scrambled
 * model-word buffer. Encoded text is freed through ZEVA_FreeBase64Result, which also nulls the
 * caller's pointer. Decoded bytes and unhex output are released with std::free. The crypto library
 * name is a library-wide setting, so the test that changes it restores it with nullptr before
 * ending.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "frame/base64.h"
#include "frame/crypto_library.h"
#include "frame/model_words.h"
#include "zeva.h"
#include "library_test.h"

namespace {

using Base64 = LibraryTest;

// Output wraps at 64 characters with no final line feed: 48 bytes give exactly 64 characters,
// while 49 give 64 + '\n' + 4 = 69.
TEST_F(Base64, LinesOfSixtyFourWithoutFinalLineFeed) {
    std::vector<unsigned char> data(49);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (unsigned char)(i * 37);
    struct Case {
        int length;
        size_t textLength;
        int lineFeeds;
    } cases[] = {{1, 4, 0}, {3, 4, 0}, {48, 64, 0}, {49, 69, 1}};
    for (const Case& c : cases) {
        char* text = nullptr;
        ASSERT_EQ(ZEVA_Base64(data.data(), c.length, &text), ZEVA_SUCCESS);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::strlen(text), c.textLength) << c.length;
        EXPECT_EQ(std::count(text, text + std::strlen(text), '\n'), c.lineFeeds) << c.length;
        // Decoding gives the bytes back.
        int decoded = 0;
        unsigned char* back = unbase64(text, int(std::strlen(text)), &decoded);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(decoded, c.length);
        EXPECT_EQ(std::memcmp(back, data.data(), size_t(c.length)), 0);
        std::free(back);
        ASSERT_EQ(ZEVA_FreeBase64Result(reinterpret_cast<void**>(&text)), ZEVA_SUCCESS);
        EXPECT_EQ(text, nullptr);
    }
    char* text = nullptr;
    const unsigned char abc[] = {'M', 'a', 'n', '!'};
    ASSERT_EQ(ZEVA_Base64(abc, 4, &text), ZEVA_SUCCESS);
    EXPECT_STREQ(text, "TWFuIQ==");
    ZEVA_FreeBase64Result(reinterpret_cast<void**>(&text));
}

// libcrypto is loaded at the first conversion; without it the conversion
// fails cleanly, and works again once the library can be loaded.
TEST_F(Base64, WithoutLibcryptoFailsCleanly) {
    const unsigned char data[3] = {1, 2, 3};
    char* text = nullptr;
    int decoded = -1;
    // A name that cannot be loaded makes encoding and decoding fail without output; passing
    // nullptr restores the default name.
    set_crypto_library_name("libcrypto-not-installed.so.3");
    EXPECT_EQ(ZEVA_Base64(data, 3, &text), ZEVA_E_GENERAL);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(unbase64("AQID", 4, &decoded), nullptr);
    set_crypto_library_name(nullptr);
    ASSERT_EQ(ZEVA_Base64(data, 3, &text), ZEVA_SUCCESS);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "AQID");
    ZEVA_FreeBase64Result(reinterpret_cast<void**>(&text));
}

// text starts non-null to show that a zero-length input overwrites it with nullptr. Freeing that
// null result still succeeds, while a null address to free is rejected.
TEST_F(Base64, EdgeCases) {
    const unsigned char byte = 1;
    char* text = reinterpret_cast<char*>(1);
    ASSERT_EQ(ZEVA_Base64(&byte, 0, &text), ZEVA_SUCCESS);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(ZEVA_FreeBase64Result(reinterpret_cast<void**>(&text)), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_Base64(&byte, -1, &text), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_Base64(nullptr, 1, &text), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_Base64(&byte, 1, nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_FreeBase64Result(nullptr), ZEVA_E_BAD_ARGUMENT);
    int n = 0;
    EXPECT_EQ(unbase64(nullptr, 4, &n), nullptr);
    EXPECT_EQ(unbase64("AAAA", 0, &n), nullptr);
}

// Characters pair up from the start: 0a, Ff and zz give 0x0A, 0xFF and 0x00. rand_i(10) may return
// 10 itself, and rand_g(3, 0.5) must average 3 within 0.05 over 4000 draws.
TEST(Helpers, UnhexAndRandom) {
    const unsigned char text[] = "0aFfzz1";
    unsigned char* bytes = unhex(text, 7);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2], 0x00);  // other characters count as 0
    std::free(bytes);
    for (int i = 0; i < 1000; ++i) {
        const double u = rand_u();
        EXPECT_TRUE(u >= 0.0 && u <= 1.0);
        const int k = rand_i(10);
        EXPECT_TRUE(k >= 0 && k <= 10);
    }
    double sum = 0;
    for (int i = 0; i < 4000; ++i) sum += rand_g(3.f, 0.5f);
    EXPECT_NEAR(sum / 4000, 3.0, 0.05);
}

// Names are case-sensitive: "mw" has no type, and "EYESVM" has a type but no data. TRRT and FRRT
// hold 1001 non-decreasing values from 0, ending at 1 and 0.464 respectively.
TEST_F(Base64, ResourceTable) {
    EXPECT_EQ(ZEVA_resData("EYESVM"), nullptr);
    EXPECT_EQ(ZEVA_resData("NONE"), nullptr);
    EXPECT_EQ(ZEVA_resData(nullptr), nullptr);
    EXPECT_STREQ(ZEVA_resType("MW"), "unknown 4096");
    EXPECT_STREQ(ZEVA_resType("EYESVM"), "unknown 332172");
    EXPECT_EQ(ZEVA_resType("mw"), nullptr);
    EXPECT_EQ(ZEVA_resInit(), ZEVA_resData("FRRT"));

    auto* cdata = static_cast<const float*>(ZEVA_resData("CDATA"));
    ASSERT_NE(cdata, nullptr);
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(cdata[i] >= 0.02f && cdata[i] <= 0.11f) << i;
    auto* mw = static_cast<const int32_t*>(ZEVA_resData("MW"));
    for (int i = 0; i < 1024; ++i) EXPECT_TRUE(mw[i] >= 0 && mw[i] <= 10) << i;
    for (const char* name : {"TRRT", "FRRT"}) {
        auto* t = static_cast<const float*>(ZEVA_resData(name));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t[0], 0.f);
        for (int i = 1; i < 1001; ++i) EXPECT_LE(t[i - 1], t[i]) << name << i;
    }
    EXPECT_FLOAT_EQ(static_cast<const float*>(ZEVA_resData("TRRT"))[1000], 1.f);
    EXPECT_NEAR(static_cast<const float*>(ZEVA_resData("FRRT"))[1000], 0.464f, 1e-6);
}

// pass_through undoes itself, since two passes restore the words. An 11-byte file fills 2 words,
// with the five extra bytes zero after descrambling. A missing file gives an empty buffer.
TEST(ModelWords, ScrambledFormRoundTripsAndFilesArePadded) {
    buffer<unsigned long long> words(5);
    for (size_t i = 0; i < 5; ++i) words.data()[i] = i * 1000003ULL;
    words.pass_through();
    EXPECT_NE(words.data()[0], 0ULL);
    words.pass_through();
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(words.data()[i], i * 1000003ULL);
    EXPECT_NE(ScrambleSeed(5), ScrambleSeed(6));

    // A file of 11 bytes gives 2 words; scrambling it back gives its bytes.
    const std::string path = std::string(ZEVA_BINARY_DIR) + "/model_words_test.bin";
    const char bytes[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    std::ofstream(path, std::ios::binary).write(bytes, 11);
    buffer<unsigned long long> file(path.c_str());
    ASSERT_EQ(file.size(), 2u);
    file.pass_through();
    unsigned char back[16];
    std::memcpy(back, file.data(), 16);
    EXPECT_EQ(std::memcmp(back, bytes, 11), 0);
    EXPECT_EQ(back[11], 0);
    EXPECT_TRUE(buffer<unsigned long long>("/nonexistent/model").empty());
    std::remove(path.c_str());
}

}  // namespace
