// Number texts read and written as the classic "C" locale does, checked
// against a classic-locale stream and snprintf (the process here keeps the
// "C" locale, so both are the reference).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <locale>
#include <sstream>
#include <string>

#include "frame/number_text.h"

namespace {

// What `in >> value` does with text in the classic locale: the characters
// taken, whether it failed, and the value when it did not.
template <class T>
zeva::NumberScan StreamReads(const std::string& text, T& value) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> std::noskipws >> value;
    zeva::NumberScan scan;
    scan.ok = !in.fail();
    in.clear();
    const std::streamoff at = in.tellg();
    scan.used = at < 0 ? text.size() : size_t(at);
    return scan;
}

template <class T>
void ExpectScanAsStream(const std::string& text, zeva::NumberScan (*scan)(std::string_view, T&)) {
    T expected = -7, got = -7;
    const zeva::NumberScan want = StreamReads(text, expected), read = scan(text, got);
    EXPECT_EQ(read.used, want.used);
    EXPECT_EQ(read.ok, want.ok);
    if (want.ok && read.ok) {
        EXPECT_EQ(got, expected);
    }
}

TEST(NumberText, ScansAsAClassicStream) {
    const std::string texts[] = {"0.992", "-2.5", "+7", "1e3", "1E-2", ".5", "5.", "-.5e+2", "007", "1.2.3", "1e",
                                 "1e+", "-", "+", ".", ".e5", "e5", "abc", "1ex", "2.5abc", "1,5", "1e40", "-1e40",
                                 "1e-50", "-1e-50", "1e-45", "0e999999", "inf", "nan", "0x10", "1e5e3", "",
                                 // just above FLT_MAX; below the least subnormal float; in range once scaled
                                 "340282356779733661637539395458142568448", "1.4e-46", std::string(40, '7') + "e-30"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        ExpectScanAsStream<float>(text, zeva::ScanFloat);
        ExpectScanAsStream<double>(text, zeva::ScanDouble);
        ExpectScanAsStream<long long>(text, zeva::ScanInteger);
    }
}

TEST(NumberText, WholeTextsAndFiles) {
    float f = 0;
    EXPECT_TRUE(zeva::ReadWholeFloat("  0.25", f));
    EXPECT_EQ(f, 0.25f);
    EXPECT_FALSE(zeva::ReadWholeFloat("0.25 ", f));
    EXPECT_FALSE(zeva::ReadWholeFloat("0,25", f));
    EXPECT_FALSE(zeva::ReadWholeFloat("", f));
    long long i = 0;
    EXPECT_TRUE(zeva::ReadWholeInteger("\t-42", i));
    EXPECT_EQ(i, -42);
    EXPECT_FALSE(zeva::ReadWholeInteger("4.2", i));

    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fputs("  3\n-1.5e1 x", file);
    std::rewind(file);
    int n = 0;
    EXPECT_TRUE(zeva::ReadInteger(file, n));
    EXPECT_EQ(n, 3);
    EXPECT_TRUE(zeva::ReadFloat(file, f));
    EXPECT_EQ(f, -15.0f);
    EXPECT_FALSE(zeva::ReadFloat(file, f));
    EXPECT_EQ(std::fgetc(file), 'x');  // the character that is no number stays
    std::fclose(file);
}

TEST(NumberText, FormatsAsPrintf) {
    const double values[] = {0.5, 28.43, 0.0000123, 1234567.0, -0.0, 1e300, -2.5e-310, INFINITY, NAN, 0.123456789};
    for (double v : values) {
        for (int precision : {0, 3, 6, 17}) {
            char general[512], fixed[512];
            std::snprintf(general, sizeof general, "%.*g", precision, v);
            std::snprintf(fixed, sizeof fixed, "%.*f", precision, v);
            EXPECT_EQ(zeva::FormatGeneral(v, precision), general);
            EXPECT_EQ(zeva::FormatFixed(v, precision), fixed);
        }
    }
}

}  // namespace
