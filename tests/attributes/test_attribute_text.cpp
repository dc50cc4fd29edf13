/*
 * Exercises the text side of attribute detection: splitting on separators, the request grammar,
 * how values are written and tokenized, and ZEVA_GetValueConfidence reading them back by name. The
 * request tests run ZEVA_DetectFacialAttributeUsingFeatures on a patterned 200 x 200 grey image
 * with a hand-built 70-point face. They check entry order, one run per attribute per call, buffer
 * sizing and argument checks. The last test runs without the LibraryTest fixture and expects
 * ZEVA_E_GENERAL from both the detector and the reader.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <locale>
#include <string>
#include <vector>

#include "attributes/attribute_classifiers.h"
#include "attributes/attribute_request.h"
#include "attributes/attribute_text.h"
#include "attributes/liveness_models.h"
#include "attributes/passive_liveness.h"
#include "library_test.h"

namespace {

// A trailing empty piece is dropped, while leading and inner empty pieces are kept. Empty text
// gives no pieces, and a space after a separator stays in the next piece.
TEST(AttributeText, SplitByKeepsInnerEmptyPieces) {
    const struct {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"Gender;", {"Gender"}},
        {";Gender", {"", "Gender"}},
        {"Gender;;Age", {"Gender", "", "Age"}},
        {"", {}},
        {"A; B", {"A", " B"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> pieces;
        splitBy(c.text, ";", pieces);
        EXPECT_EQ(pieces, c.pieces) << c.text;
    }
}

// Stricter than splitBy: an empty name anywhere but after the final separator makes the request
// invalid, as do a space, a different case or an unknown name. A repeated name is accepted and
// counted twice.
TEST(AttributeText, RequestGrammar) {
    const struct {
        const char* request;
        bool valid;
        size_t names;
    } cases[] = {
        {"Gender", true, 1},
        {"Gender;", true, 1},
        {"Age;Gender;AgeGroups;Expression;Angles;Liveness", true, 6},
        {"Age;Age", true, 2},
        {"", false, 0},
        {";Gender", false, 0},
        {"Gender;;Age", false, 0},
        {"Gender; Age", false, 0},
        {"gender", false, 0},
        {"Gender;Height", false, 0},
        // Bytes from 0x80 up are skipped as the parameter tokenizer skips them.
        {"Gen\xC3\xA4" "der;\xFF" "Age", true, 2},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        EXPECT_EQ(zeva::ParseAttributeRequest(c.request, names), c.valid) << c.request;
        // The name count is only defined for a request the parser accepts.
        if (c.valid) {
            EXPECT_EQ(names.size(), c.names) << c.request;
        }
    }
}

TEST(AttributeText, ValuesUseTheirDigitsAndAFullStop) {
    // The writer keeps the classic locale whatever the host chose.
    const std::locale saved = std::locale::global(std::locale::classic());
    try {
        std::locale::global(std::locale("de_DE.UTF-8"));
    } catch (const std::runtime_error&) {
    }
    const struct {
        const char* name;
        float value;
        int digits;
        const char* text;
    } cases[] = {
        {"Female", 0.876543f, 6, "Female=0.876543"}, {"Age", 28.43f, 3, "Age=28.4"},
        {"Smile", 0.5f, 6, "Smile=0.5"},             {"Liveness", 0.0000123f, 6, "Liveness=1.23e-05"},
        {"Tilt", 7.f, 3, "Tilt=7"},                  {"Pan", -2.5f, 3, "Pan=-2.5"},
        {"Age", 1234.5f, 3, "Age=1.23e+03"},
    };
    for (const auto& c : cases) {
        std::string text;
        // digits counts significant digits: 28.43 with 3 becomes 28.4 and 1234.5 with 3 becomes
        // 1.23e+03. Trailing zeros are dropped (7 gives 7), and very small values take exponent
        // form.
        AppendNamedValue(text, c.name, c.value, c.digits);
        EXPECT_EQ(text, c.text);
    }
    // Restores the locale so later tests do not inherit it; attrdetect_doubleToStr, by contrast,
    // writes a fixed five decimals.
    std::locale::global(saved);
    EXPECT_EQ(attrdetect_doubleToStr(0.5), "0.50000");
}

TEST(AttributeText, TokensOfTheReader) {
    const std::string text = " Roll=1.5;\t60-=x_y,";
    int pos = 0, start = 0;
    std::vector<std::string> tokens;
    // Whitespace is skipped and '=' and ';' are tokens of their own. Digits, '.', '-' and '_' can
    // be part of a word, so 60- and x_y come back whole. The ',' yields an empty token, which ends
    // the loop.
    for (std::string t = GetToken_attribute(text, pos, start); !t.empty(); t = GetToken_attribute(text, pos, start))
        tokens.push_back(t);
    EXPECT_EQ(tokens, (std::vector<std::string>{"Roll", "=", "1.5", ";", "60-", "=", "x_y"}));
    EXPECT_EQ(pos, int(text.size()) - 1);  // stops at the ","
}

class AttributeReaderTest : public LibraryTest {};

// The cases give the reader's rules. Names match case-sensitively and the first of repeated names
// wins. A value must be followed by ';' or the end, so 'A=1 B=2' fails even for A. An empty entry
// fails only once the reader reaches it before the name. A lone '-' reads as 0, an empty value is
// an error, and signed exponents are read.
TEST_F(AttributeReaderTest, ReadsValuesByName) {
    const struct {
        const char* text;
        const char* name;
        int status;
        float value;
    } cases[] = {
        {"Male=0.3; Female=0.7", "Female", ZEVA_SUCCESS, 0.7f},
        {"Male=0.3; Female=0.7", "female", ZEVA_E_NAME_ABSENT, 0.f},
        {"Roll=1;Pan=-2.5;Tilt=7", "Pan", ZEVA_SUCCESS, -2.5f},
        {"0-2=0.1; 60-=0.25", "60-", ZEVA_SUCCESS, 0.25f},
        {"A=1;;X=2", "X", ZEVA_E_PARSE, 0.f},
        {"A=1;;X=2", "A", ZEVA_SUCCESS, 1.f},
        {"A=1 B=2", "A", ZEVA_E_PARSE, 0.f},
        {"A=abc", "A", ZEVA_E_PARSE, 0.f},
        {"A=-", "A", ZEVA_SUCCESS, 0.f},
        {"A=1;A=2", "A", ZEVA_SUCCESS, 1.f},
        {"", "A", ZEVA_E_NAME_ABSENT, 0.f},
        {"A=", "A", ZEVA_E_PARSE, 0.f},
        {"A\xC3=1", "A", ZEVA_E_PARSE, 0.f},
        {"\xC3" "A=1", "A", ZEVA_E_NAME_ABSENT, 0.f},
        // Exponent forms with a sign, as values beyond 1e6 are written.
        {"Q=3e+38", "Q", ZEVA_SUCCESS, 3e38f},
        {"A=1.5e-05;B=-2e+06", "B", ZEVA_SUCCESS, -2e6f},
    };
    for (const auto& c : cases) {
        float v = -99.f;
        // v starts at -99 and is compared only when the read succeeds.
        EXPECT_EQ(ZEVA_GetValueConfidence(c.text, c.name, &v), c.status) << c.text << " / " << c.name;
        if (c.status == ZEVA_SUCCESS) {
            EXPECT_FLOAT_EQ(v, c.value) << c.text;
        }
    }
    float v = 0;
    // A null text, name or output pointer each gives ZEVA_E_BAD_ARGUMENT.
    EXPECT_EQ(ZEVA_GetValueConfidence(nullptr, "A", &v), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetValueConfidence("A=1", nullptr, &v), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetValueConfidence("A=1", "A", nullptr), ZEVA_E_BAD_ARGUMENT);
}

// The reader goes through a text once: a name at the end of a text of
// 100,000 entries is found (the reader copied the rest of the text for every
// token before: 4.3 s for 704 KB; bench/bench_attributes.cpp measures it).
TEST_F(AttributeReaderTest, LongTextsAreReadToTheirEnd) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "Name" + std::to_string(i) + "=0.5; ";
    text += "Last=0.25";
    float v = 0.f;
    ASSERT_EQ(ZEVA_GetValueConfidence(text.c_str(), "Last", &v), ZEVA_SUCCESS);
    EXPECT_FLOAT_EQ(v, 0.25f);
    // An absent name makes the reader scan all 100,000 entries before it reports
    // ZEVA_E_NAME_ABSENT.
    EXPECT_EQ(ZEVA_GetValueConfidence(text.c_str(), "Absent", &v), ZEVA_E_NAME_ABSENT);
    EXPECT_EQ(ZEVA_GetValueConfidence(text.c_str(), "Name99999", &v), ZEVA_SUCCESS);
    EXPECT_FLOAT_EQ(v, 0.5f);
}

class AttributeRequestTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // Pixels follow (i * 37) % 251 so the image is not flat. All 70 points start at (100,
        // 150), and the eye groups go to (80, 100) and (120, 100), level and 40 apart. Point 2
        // sits midway between them in x, which gives roll 0 and a zero pan.
        std::vector<unsigned char> px(200 * 200);
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i * 37) % 251);
        ASSERT_EQ(ZEVA_LoadImageFromBuffer(&image_, px.data(), 200, 200, 200, ZEVA_LAYOUT_GREY8), ZEVA_SUCCESS);
        static const int kA[11] = {0, 23, 24, 27, 28, 29, 30, 35, 36, 37, 38};
        static const int kB[11] = {1, 25, 26, 31, 32, 33, 34, 39, 40, 41, 42};
        for (int i = 0; i < 70; ++i) features_[i] = {100, 150};
        for (int i : kA) features_[i] = {80, 100};
        for (int i : kB) features_[i] = {120, 100};
        features_[2] = {100, 150};
    }
    ZEVA_ImageHandle image_ = 0;
    ZEVA_Features features_;
};

TEST_F(AttributeRequestTest, WritesEveryEntryInRequestOrder) {
    char buf[1024];
    ASSERT_EQ(ZEVA_DetectFacialAttributeUsingFeatures(image_, &features_, "Angles;Gender;Expression;AgeGroups;Age",
                                                      buf, sizeof buf),
              ZEVA_SUCCESS);
    const std::string text = buf;
    // Point 2 exactly between the eyes: pan is a zero (here a negative one).
    EXPECT_EQ(text.rfind("Roll=0;Pan=-0;Tilt=7; Male=", 0), 0u) << text;
    for (const char* name : {"Male", "Female", "Smile", "EyesOpen", "0-2", "60-", "Age", "Roll", "Pan", "Tilt"}) {
        float v = -1.f;
        EXPECT_EQ(ZEVA_GetValueConfidence(buf, name, &v), ZEVA_SUCCESS) << name;
        EXPECT_TRUE(std::isfinite(v)) << name;
    }
    if (!AttributeTablesTrained()) {
        // All-zero tables: every value comes from its bias alone.
        const std::string expected =
            "Roll=0;Pan=-0;Tilt=7; Male=0.501758; Female=0.498242; Smile=0.507749;EyesOpen=0.668506; "
            "0-2=0.49785; 4-6=0.49785; 8-13=0.49785; 15-20=0.49785; 25-32=0.49785; 38-43=0.49785; "
            "48-53=0.49785; 60-=0.49785; Age=27.9";
        // Worked: Male 0.501758 and Female 0.498242 add up to 1, and eight equal group values
        // average to 27.9375, written with three digits as 27.9. Angles and Expression join their
        // own values with ';', and other entries are joined with '; '.
        EXPECT_EQ(text, expected);
    }
    // The request's trailing ';' adds no empty entry, so no ';' follows Female.
    ASSERT_EQ(ZEVA_DetectFacialAttributeUsingFeatures_C(image_, &features_, "Gender;", buf, sizeof buf, 12345),
              ZEVA_SUCCESS);
    EXPECT_EQ(std::string(buf).find(';', std::string(buf).find("Female")), std::string::npos);
}

// A request that names an attribute again writes its entry again from one
// run of its classifiers or network: "Liveness" ten times ran the liveness
// network ten times.
TEST_F(AttributeRequestTest, RepeatedNamesRunEachAttributeOnce) {
    PassiveLivenessModel* model = zeva::LibraryLivenessModel();
    ASSERT_NE(model, nullptr);
    char buf[4096];
    // runs() counts network runs on the library's liveness model. The ten-fold request raises it
    // by one only and writes the single entry ten times, joined by '; '.
    const uint64_t before = model->runs();
    ASSERT_EQ(ZEVA_DetectFacialAttributeUsingFeatures(image_, &features_, "Liveness", buf, sizeof buf), ZEVA_SUCCESS);
    ASSERT_EQ(model->runs(), before + 1);
    const std::string once = buf;
    std::string request, expected;
    for (int i = 0; i < 10; ++i) {
        request += "Liveness;";
        expected += (i ? "; " : "") + once;
    }
    ASSERT_EQ(ZEVA_DetectFacialAttributeUsingFeatures(image_, &features_, request.c_str(), buf, sizeof buf),
              ZEVA_SUCCESS);
    EXPECT_EQ(model->runs(), before + 2);
    EXPECT_EQ(buf, expected);
    // "Age" and "AgeGroups" share the age classifiers; repeats are identical.
    ASSERT_EQ(ZEVA_DetectFacialAttributeUsingFeatures(image_, &features_, "Age;Gender;AgeGroups;Age;Gender;AgeGroups",
                                                      buf, sizeof buf),
              ZEVA_SUCCESS);
    std::vector<std::string> entries;
    splitBy(buf, "; ", entries);
    // Each Age;Gender;AgeGroups group gives 1 Age entry, Male and Female, and 8 age groups, 11
    // entries in all. The repeat makes 22, and both halves must match.
    ASSERT_EQ(entries.size(), 2u * (1 + 2 + 8));
    const std::vector<std::string> first(entries.begin(), entries.begin() + 11), second(entries.begin() + 11, entries.end());
    EXPECT_EQ(first, second);
}

// Points that coincide leave the head angles 0 / 0: before, 70 equal points
// gave "Pan=-nan;Tilt=-nan", which the reader cannot read.
TEST_F(AttributeRequestTest, CoincidingPointsGiveFiniteAngles) {
    ZEVA_Features same;
    for (TPoint& p : same) p = {100, 100};
    float roll = 1, pan = 1, tilt = 1;
    getFaceAngles(same, roll, pan, tilt);
    EXPECT_EQ(roll, 0.f);
    EXPECT_EQ(pan, 0.f);
    EXPECT_EQ(tilt, 0.f);
    char buf[256];
    // The detector may refuse coinciding points, so the written angles are checked only when it
    // succeeds.
    const int status = ZEVA_DetectFacialAttributeUsingFeatures(image_, &same, "Angles", buf, sizeof buf);
    if (status == ZEVA_SUCCESS) {
        for (const char* name : {"Roll", "Pan", "Tilt"}) {
            float v = -1.f;
            EXPECT_EQ(ZEVA_GetValueConfidence(buf, name, &v), ZEVA_SUCCESS) << buf;
            EXPECT_TRUE(std::isfinite(v)) << buf;
        }
    }
}

TEST_F(AttributeRequestTest, BufferMustHoldTheTextAndItsNul) {
    char buf[256];
    ASSERT_EQ(ZEVA_DetectFacialAttributeUsingFeatures(image_, &features_, "Angles", buf, sizeof buf), ZEVA_SUCCESS);
    const long long len = (long long)std::string(buf).size();
    std::vector<char> exact(size_t(len), 'z');
    // A buffer exactly the text's length leaves no room for the nul, so it is refused and left
    // untouched (its first byte is still 'z'). One byte more fits, and size 0 is short.
    EXPECT_EQ(ZEVA_DetectFacialAttributeUsingFeatures(image_, &features_, "Angles", exact.data(), len),
              ZEVA_E_SHORT_BUFFER);
    EXPECT_EQ(exact[0], 'z');
    std::vector<char> fits(size_t(len + 1));
    EXPECT_EQ(ZEVA_DetectFacialAttributeUsingFeatures(image_, &features_, "Angles", fits.data(), len + 1),
              ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_DetectFacialAttributeUsingFeatures(image_, &features_, "Angles", buf, 0), ZEVA_E_SHORT_BUFFER);
}

TEST_F(AttributeRequestTest, BadArgumentsAreRefusedBeforeAnyWork) {
    char buf[256] = "untouched";
    EXPECT_EQ(ZEVA_DetectFacialAttributeUsingFeatures(image_, nullptr, "Age", buf, sizeof buf), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_DetectFacialAttributeUsingFeatures(image_, &features_, nullptr, buf, sizeof buf),
              ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_DetectFacialAttributeUsingFeatures(image_, &features_, "Age", nullptr, 10), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_DetectFacialAttributeUsingFeatures(image_, &features_, "Age; Gender", buf, sizeof buf),
              ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_DetectFacialAttributeUsingFeatures(image_ + 50, &features_, "Angles", buf, sizeof buf),
              ZEVA_E_BAD_ARGUMENT);
    // Every refused call left buf as it was, so the checks come before anything is written.
    EXPECT_STREQ(buf, "untouched");
}

TEST(AttributeRequestNoLibrary, RefusedBeforeInitialisation) {
    ZEVA_Features f{};
    char buf[16];
    float v;
    // Without the LibraryTest fixture the library is not set up, and both calls give
    // ZEVA_E_GENERAL.
    EXPECT_EQ(ZEVA_DetectFacialAttributeUsingFeatures(0, &f, "Age", buf, sizeof buf), ZEVA_E_GENERAL);
    EXPECT_EQ(ZEVA_GetValueConfidence("A=1", "A", &v), ZEVA_E_GENERAL);
}

}  // namespace
