/*
 * Checks how parameters are set: whole texts, one name at a time, per context, the liveness
 * settings and model loading, and the token and boolean helpers of the text reader. Each fixture
 * test starts from an initialized library with both trim flags on, changes settings through the
 * public calls, and reads them back through the get_param functions or GetParamsByID. Created
 * contexts carry their own settings, so a change made through one id must not show through another
 * id or in the library-wide values.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "attributes/liveness_models.h"
#include "frame/param_text.h"
#include "frame/parameters.h"
#include "zeva.h"
#include "temp_files.h"

namespace {

class SetParameters : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
        set_paramTrimOutOfScreenFaces(true);
        set_paramTrimFacesWithUncertainFacialFeatures(true);
    }
    // The trim flags are library-wide and outlive a test, so they are put back before
    // ZEVA_Finalize for whatever test runs next.
    void TearDown() override {
        set_paramTrimOutOfScreenFaces(true);
        set_paramTrimFacesWithUncertainFacialFeatures(true);
        ZEVA_Finalize();
    }
};

TEST_F(SetParameters, ParameterTexts) {
    struct Case {
        const char* text;
        int status;
        int errorPosition;  // -1: not written
        bool trimOut, trimUncertain;
    } cases[] = {
        {"", ZEVA_SUCCESS, -1, true, true},
        {" TrimOutOfScreenFaces = false ; TrimFacesWithUncertainFacialFeatures=TRUE; ", ZEVA_SUCCESS, -1, false, true},
        {"x", ZEVA_E_PARSE, 1, true, true},
        {"TrimOutOfScreenFaces=false;;", ZEVA_E_PARSE, 27, false, true},
        {"TrimOutOfScreenFaces=true;;", ZEVA_E_PARSE, 26, true, true},
        {"TrimOutOfScreenFaces=false TrimFacesWithUncertainFacialFeatures=false", ZEVA_E_PARSE, 26, true, true},
        {"TrimOutOfScreenFaces=maybe", ZEVA_E_BAD_ARGUMENT, 26, true, true},
        {"TrimOutOfScreenFaces=false;#rest", ZEVA_SUCCESS, -1, false, true},
        {";", ZEVA_E_PARSE, 0, true, true},
        {"TrimOutOfScreenFaces false", ZEVA_E_PARSE, 20, true, true},
        {"TrimOutOfScreenFaces=;", ZEVA_E_PARSE, 21, true, true},
        {"TrimOutOfScreenFaces=", ZEVA_E_PARSE, 21, true, true},
        {"trimoutofscreenfaces=false", ZEVA_E_BAD_ARGUMENT, 26, true, true},
        {"TrimFacesWithUncertainFacialFeatures=FaLsE;Unknown=1;TrimOutOfScreenFaces=false", ZEVA_E_BAD_ARGUMENT, 53, true,
         false},
    };
    // Each case starts from both flags on, so a flag left off shows what the text applied before
    // it failed: in "TrimOutOfScreenFaces=false;;" the assignment before the stray ';' stays,
    // while a value followed by another word instead of ';' is not kept.
    for (const Case& c : cases) {
        set_paramTrimOutOfScreenFaces(true);
        set_paramTrimFacesWithUncertainFacialFeatures(true);
        int position = -1;
        // Names match only in their exact case, while values such as "FaLsE" and "TRUE" match in
        // any case.
        EXPECT_EQ(ZEVA_SetParameters(c.text, &position), c.status) << c.text;
        // Expected positions are offsets into the text: in the last case the first assignment and
        // its ';' take 43 characters and "Unknown=1;" ten more, reaching 53, just past the ';'
        // that closes the unknown name's assignment.
        EXPECT_EQ(position, c.errorPosition) << c.text;
        EXPECT_EQ(get_paramTrimOutOfScreenFaces(), c.trimOut) << c.text;
        EXPECT_EQ(get_paramTrimFacesWithUncertainFacialFeatures(), c.trimUncertain) << c.text;
    }
    int position = -1;
    EXPECT_EQ(ZEVA_SetParameters(nullptr, &position), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_SetParameters("", nullptr), ZEVA_E_BAD_ARGUMENT);
    // A context id of -1 is refused without writing the position, so it keeps its -1.
    EXPECT_EQ(ZEVA_SetParameters_C("", &position, -1), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(position, -1);
}

TEST_F(SetParameters, ByNameLibraryWideAndPerContext) {
    EXPECT_EQ(ZEVA_SetParameter("TrimOutOfScreenFaces", "FALSE"), ZEVA_SUCCESS);
    EXPECT_FALSE(get_paramTrimOutOfScreenFaces());
    EXPECT_EQ(ZEVA_SetParameter("TrimOutOfScreenFaces", "no"), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_SetParameter("trimoutofscreenfaces", "true"), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_SetParameter(nullptr, "true"), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_SetParameter("TrimOutOfScreenFaces", nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_SetParameter("Unknown", "1"), ZEVA_E_BAD_ARGUMENT);

    int ids[2];
    ASSERT_EQ(ZEVA_CreateContext_ID(&ids[0]), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_CreateContext_ID(&ids[1]), ZEVA_SUCCESS);
    // The library-wide flag is set on first, so the three checks below show that a change to
    // context 2 reaches neither context 1 nor the library-wide value.
    set_paramTrimOutOfScreenFaces(true);
    EXPECT_EQ(ZEVA_SetParameter_C("TrimOutOfScreenFaces", "false", 2), ZEVA_SUCCESS);
    EXPECT_FALSE(GetParamsByID(2)->TrimOutOfScreenFaces);
    EXPECT_TRUE(GetParamsByID(1)->TrimOutOfScreenFaces);
    EXPECT_TRUE(get_paramTrimOutOfScreenFaces());
    int position = -1;
    EXPECT_EQ(ZEVA_SetParameters_C("TrimFacesWithUncertainFacialFeatures=false", &position, 1), ZEVA_SUCCESS);
    EXPECT_FALSE(GetParamsByID(1)->TrimFacesWithUncertainFacialFeatures);
    EXPECT_EQ(ZEVA_SetParameter_C("TrimOutOfScreenFaces", "false", 3), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_SetParameter_C("TrimOutOfScreenFaces", "false", -1), ZEVA_E_BAD_ARGUMENT);
    // Unlike the -1 id above, the unknown id 3 still has the position written, 26, the length of
    // the whole text.
    EXPECT_EQ(ZEVA_SetParameters_C("TrimOutOfScreenFaces=false", &position, 3), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(position, 26);
    // Once freed, id 1 is refused just as an id that was never created.
    ASSERT_EQ(ZEVA_FreeContext_ID(1), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_SetParameter_C("TrimOutOfScreenFaces", "false", 1), ZEVA_E_BAD_ARGUMENT);
}

// The liveness setters reach the model of the context: delegate switches
// report the model's status, names outside the delegate list are bad
// arguments, and a model file that cannot be read leaves the model as it was.
TEST_F(SetParameters, LivenessSettersReachTheModels) {
    int id = 0;
    ASSERT_EQ(ZEVA_CreateContext_ID(&id), ZEVA_SUCCESS);
    // Each setting is tried on id 0 and on the created context, expecting the same status from
    // both.
    for (int ctx : {0, id}) {
        EXPECT_EQ(ZEVA_SetParameter_C("ComputationDelegate", "cpu", ctx), ZEVA_SUCCESS);
        // "gpu" is a listed delegate, so its failure comes back as the model's status,
        // ZEVA_E_MODEL, where unlisted or wrongly cased names give ZEVA_E_BAD_ARGUMENT.
        EXPECT_EQ(ZEVA_SetParameter_C("ComputationDelegate", "gpu", ctx), ZEVA_E_MODEL);
        EXPECT_EQ(ZEVA_SetParameter_C("ComputationDelegate", "none", ctx), ZEVA_SUCCESS);
        EXPECT_EQ(ZEVA_SetParameter_C("ComputationDelegate", "CPU", ctx), ZEVA_E_BAD_ARGUMENT);
        EXPECT_EQ(ZEVA_SetParameter_C("ComputationDelegate", "opencl", ctx), ZEVA_E_BAD_ARGUMENT);
        EXPECT_EQ(ZEVA_SetParameter_C("LivenessModel", "default", ctx), ZEVA_SUCCESS);
        EXPECT_EQ(ZEVA_SetParameter_C("LivenessModel", "/nonexistent/model", ctx), ZEVA_E_BAD_ARGUMENT);
    }
    EXPECT_EQ(ZEVA_SetParameter_C("ComputationDelegate", "cpu", id + 1), ZEVA_E_BAD_ARGUMENT);
    // Unknown or wrongly cased names map to 0.
    EXPECT_EQ(LivenessDelegateFromName("none"), 1);
    EXPECT_EQ(LivenessDelegateFromName("nnapi"), 4);
    EXPECT_EQ(LivenessDelegateFromName("Nnapi"), 0);
}

// Bytes this process has read through read() and its kin so far, or -1 when
// the kernel does not say.
long long BytesRead() {
    // /proc/self/io holds lines such as "rchar: 1234"; reading key and value in pairs stops at the
    // rchar entry, and a missing file or an unexpected format ends the loop with -1.
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

// Model files larger than any such model can be are refused with the
// loader's status for a bad model before a byte of them is read (a 1 GiB
// file was read whole, holding up detection in every other context).
TEST_F(SetParameters, ModelFilesFarLargerThanAModelAreRefusedUnread) {
    const std::string folder = MakeTempDir("zeva-large-model");
    ASSERT_FALSE(folder.empty());
    const char* dir = folder.c_str();
    // Each model kind has its own size limit and its own refusal status.
    const struct {
        const char* name;
        unsigned long long limit;
        int status;
    } cases[] = {
        {"LivenessModel", 64ull << 20, ZEVA_E_MODEL},
        {"FaceDetectionModel", 16ull << 20, ZEVA_E_MALFORMED_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A sparse file one byte over the limit: it takes no room on disk.
        const std::string path = std::string(dir) + "/" + c.name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const char magic[] = "ZEVAMODL\1\0\0\0";
        // Only the 12 header bytes are written, without the string's final null; ftruncate then
        // stretches the file to limit + 1 bytes, 67108865 for the liveness model, without writing
        // them.
        ASSERT_EQ(::write(fd, magic, 12), 12);
        ASSERT_EQ(::ftruncate(fd, off_t(c.limit + 1)), 0);
        ::close(fd);
        const long long before = BytesRead();
        EXPECT_EQ(ZEVA_SetParameter(c.name, path.c_str()), c.status);
        if (before >= 0) {
            // rchar counts reads by the whole process, so a bound of 64 KiB rather than zero
            // leaves room for small reads elsewhere while staying far below a file of 16 MiB or
            // more.
            EXPECT_LT(BytesRead() - before, 1 << 16) << "the file was read";
        }
        std::remove(path.c_str());
    }
    ::rmdir(dir);
}

TEST(ParamText, GetTokenClasses) {
    const std::string text = "  a_b.c-d/e:f~g\\h = ;x\xe9y$z";
    int pos = 0, start = -1;
    EXPECT_EQ(GetToken(text, pos, start), "a_b.c-d/e:f~g\\h");
    EXPECT_EQ(start, 0);
    EXPECT_EQ(GetToken(text, pos, start), "=");
    EXPECT_EQ(GetToken(text, pos, start), ";");
    EXPECT_EQ(GetToken(text, pos, start), "x");
    EXPECT_EQ(GetToken(text, pos, start), "y");  // bytes 128..255 are skipped like blanks
    EXPECT_EQ(GetToken(text, pos, start), "");   // "$" ends the text
    // pos stops on the '$' rather than passing it.
    EXPECT_EQ(text[size_t(pos)], '$');
}

TEST(ParamText, BoolsCaseAndTrim) {
    bool v = false;
    EXPECT_TRUE(str_to_bool("TrUe", v));
    EXPECT_TRUE(v);
    EXPECT_TRUE(str_to_bool("FALSE", v));
    EXPECT_FALSE(v);
    // Only whole words match: an extra trailing letter or an empty text is refused.
    EXPECT_FALSE(str_to_bool("truee", v));
    EXPECT_FALSE(str_to_bool("", v));
    EXPECT_FALSE(v);
    // Texts of different lengths compare unequal even when one is a prefix of the other.
    EXPECT_TRUE(cmp_case_insensitive("abc", "AbC"));
    EXPECT_FALSE(cmp_case_insensitive("abc", "ab"));
    // The length 10 covers the whole text; the result is a new[] buffer the caller frees with
    // delete[], with blanks, tabs, CR and LF cut from both ends.
    char* t = trim_c_str(" \t ab c \r\n", 10);
    EXPECT_STREQ(t, "ab c");
    delete[] t;
    t = trim_c_str("  x", 8);  // shorter than the length: stops at its end
    EXPECT_STREQ(t, "x");
    delete[] t;
}

}  // namespace
