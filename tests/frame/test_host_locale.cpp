// A host may set its own locale, for C (setlocale) or for C++
// (std::locale::global), with a comma as the decimal point and full stops
// between groups of digits, as a German one has. Every number
// the library reads from a text or writes into one keeps the classic form
// whatever the host has set.
#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <locale>
#include <set>
#include <string>

#include "attributes/attribute_text.h"
#include "tracker/frame_test_util.h"
#include "tracker/tracked_attributes.h"
#include "zeva.hpp"
#include "temp_files.h"

namespace {

// A numeric facet with a comma decimal point and a full stop between groups of three, so a stream
// using it writes 1234.5 as "1.234,5"; SetUp joins it to the classic locale, so only number
// punctuation differs.
struct CommaNumbers : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

enum class HostSets { kCxxLocale, kCLocale };

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Installs the host's locale for one test and puts the previous one back.
// The C form is a locale of the test's own (a comma decimal point, dot
// groups) made with localedef, so no system locale is needed; without
// localedef that form is skipped.
class HostLocale : public TrackerTest, public testing::WithParamInterface<HostSets> {
protected:
    // The C++ form returns straight after installing its locale, so LOCPATH and the C locale
    // change only in the C form.
    void SetUp() override {
        TrackerTest::SetUp();
        dir_ = MakeTempDir("zeva-locale");
        ASSERT_FALSE(dir_.empty());
        if (GetParam() == HostSets::kCxxLocale) {
            // std::locale::global returns the locale it replaced, and TearDown puts that one back.
            previousCxx_ = std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
            return;
        }
        std::ofstream(dir_ + "/comma.src") << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\n"
                                              "grouping 3;3\nEND LC_NUMERIC\n";
        // -c makes localedef write the compiled locale, dir_/zevacomma, despite its warnings;
        // whether that worked is judged by the setlocale call below.
        const std::string make =
            "localedef -c -i " + dir_ + "/comma.src -f UTF-8 " + dir_ + "/zevacomma >/dev/null 2>&1";
        const int made = std::system(make.c_str());
        (void)made;  // localedef warns (exit 1) about the categories left out
        // Both the old value and whether there was one are kept, so TearDown can either restore
        // LOCPATH or unset it.
        const char* old = std::getenv("LOCPATH");
        if (old) previousLocPath_ = old;
        hadLocPath_ = old != nullptr;
        // With LOCPATH naming dir_, glibc's setlocale finds "zevacomma" there instead of among the
        // system locales.
        setenv("LOCPATH", dir_.c_str(), 1);
        // Copied into a string because the text setlocale returns may be overwritten by its next
        // call.
        previousC_ = std::setlocale(LC_NUMERIC, nullptr);
        // GTEST_SKIP ends SetUp with cLocaleSet_ still false, so TearDown leaves the C locale
        // alone but still restores LOCPATH, which is already changed by then.
        if (!std::setlocale(LC_NUMERIC, "zevacomma")) GTEST_SKIP() << "localedef cannot make a locale here";
        cLocaleSet_ = true;
    }
    // Undoes SetUp's effects in reverse order, then removes dir_ together with the compiled locale
    // and the grid file.
    void TearDown() override {
        if (cLocaleSet_) std::setlocale(LC_NUMERIC, previousC_.c_str());
        if (GetParam() == HostSets::kCLocale) {
            if (hadLocPath_)
                setenv("LOCPATH", previousLocPath_.c_str(), 1);
            else
                unsetenv("LOCPATH");
        } else {
            std::locale::global(previousCxx_);
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        TrackerTest::TearDown();
    }
    // Per-test directory for the C form's locale files and for the grid file the first test
    // writes; protected so the tests can build paths in it.
    std::string dir_;

private:
    std::locale previousCxx_;
    std::string previousC_, previousLocPath_;
    bool hadLocPath_ = false, cLocaleSet_ = false;
};

// All cases share one tracker; SCOPED_TRACE names the failing case, and every expected value is
// the one a classic reader or writer gives.
TEST_P(HostLocale, NumberTextsKeepTheClassicForm) {
    const ZEVA_TrackerHandle tracker = create();
    const struct {
        const char* what;
        std::function<void()> check;
    } cases[] = {
        {"tracker defaults read as numbers",
         [&] {
             const ParameterSet& p = tracker_of(tracker).params;
             // A reader that follows the host's comma would stop at the full stop of 0.992 and
             // give 0.
             EXPECT_FLOAT_EQ(p.get<float>("Threshold"), 0.992f);
             EXPECT_FLOAT_EQ(p.get<float>("FacialFeatureDeviationThreshold"), 0.12f);
             EXPECT_EQ(p.get<int>("MemoryLimit"), 2150);
             EXPECT_TRUE(p.get<bool>("RecognizeFaces"));
         }},
        {"tracker value set and read back",
         [&] {
             // With four whole digits, 1234.5 would become "1.234,5" under the host's grouping and
             // comma.
             ASSERT_EQ(ZEVA_SetTrackerParameter(tracker, "FaceTrackingDistance", "1234.5"), ZEVA_SUCCESS);
             EXPECT_FLOAT_EQ(tracker_of(tracker).params.get<float>("FaceTrackingDistance"), 1234.5f);
         }},
        {"identities listed",
         [&] {
             {
                 TTracker& t = tracker_of(tracker);
                 auto_rwlocker mem(t.mtxMemory, auto_rwlocker::writer);
                 t.memory.push_back(make_record(1234567, 0, false, 0));
             }
             // Seven digits would gain separators under the host locale; 9 is one more than the 8
             // characters of "1234567;".
             EXPECT_EQ(parameter(tracker, "GetAllIDs"), "1234567;");
             EXPECT_EQ(parameter(tracker, "GetAllIDsStringLength"), "9");
         }},
        {"attribute text written",
         [] {
             std::string text;
             // Expected texts have a full stop and no separators; attrdetect_doubleToStr keeps
             // five fixed decimals.
             AppendNamedValue(text, "Age", 1234.5f, 6);
             EXPECT_EQ(text, "Age=1234.5");
             EXPECT_EQ(attrdetect_doubleToStr(1234.5), "1234.50000");
             EXPECT_EQ(FormatAttributeNumber(1234.5f, 6), "1234.5");
         }},
        {"attribute value read",
         [] {
             float value = 0;
             EXPECT_EQ(ZEVA_GetValueConfidence("Age=28.4; Liveness=0.75", "Liveness", &value), ZEVA_SUCCESS);
             EXPECT_FLOAT_EQ(value, 0.75f);
         }},
        {"grid files",
         [&] {
             const std::string path = dir_ + "/grid.txt";
             // A count line, then one x y pair per line; 1e3 checks that exponent notation is
             // read, as 1000.
             std::ofstream(path) << "2\n0.5 1e3\n-2.25 7\n";
             TGridInter read;
             ASSERT_EQ(read.LoadFromFile(path.c_str()), 0);
             ASSERT_EQ(read.NodeCount(), 2);
             EXPECT_FLOAT_EQ(read.Node(0).x, 0.5f);
             EXPECT_FLOAT_EQ(read.Node(0).y, 1000.0f);
             EXPECT_FLOAT_EQ(read.Node(1).x, -2.25f);
             TGridInter saved;
             saved.AddNode(TPointf{1.5f, 2250.25f});
             ASSERT_EQ(saved.SaveToFile(path.c_str()), 0);
             // The exact text pins SaveToFile's format: the count, then six decimals for each
             // coordinate.
             EXPECT_EQ(Slurp(path), "1\n1.500000 2250.250000\n");
             TGridInter loaded;
             ASSERT_EQ(loaded.LoadFromFile(path.c_str()), 0);
             ASSERT_EQ(loaded.NodeCount(), 1);
             EXPECT_FLOAT_EQ(loaded.Node(0).x, 1.5f);
             EXPECT_FLOAT_EQ(loaded.Node(0).y, 2250.25f);
             TGrid grid;
             grid.AddNode(TSPoint{0.25f, -3.5f});
             // LoadFromFileInt fills width and height from what SaveToFileInt stored along with
             // the node.
             ASSERT_EQ(grid.SaveToFileInt(path.c_str(), 640, 480), 0);
             TGrid back;
             int width = 0, height = 0;
             ASSERT_EQ(back.LoadFromFileInt(path.c_str(), width, height), 0);
             ASSERT_EQ(back.NodeCount(), 1);
             EXPECT_FLOAT_EQ(back.Node(0).y, -3.5f);
             EXPECT_EQ(width, 640);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.check();
    }
}

// Three people side by side: the tracker reads its own default thresholds
// and gives each of them an identity of their own.
TEST_P(HostLocale, TrackerKnowsEveryoneApart) {
    ZEVA_SKIP_WITHOUT_SHARED(frametest::PeopleFiles());
    const ZEVA_TrackerHandle tracker = create();
    for (int frame = 0; frame < 4; ++frame) {
        clips::ImageGuard image{frametest::PeopleFrame(3)};
        // ids holds eight entries; sizeof ids gives its size in bytes, 64.
        int64_t count = 0, ids[8];
        ASSERT_EQ(ZEVA_FeedFrame(tracker, 0, image.handle, &count, ids, sizeof ids), ZEVA_SUCCESS);
    }
    std::set<int64_t> identities;
    // IDs not above zero are left out and repeats merge, so three distinct positive IDs are
    // needed.
    for (const frametest::SeenFace& face : frametest::CurrentFaces(tracker, 0))
        if (face.ID > 0) identities.insert(face.ID);
    EXPECT_EQ(identities.size(), 3u);
}

// Runs each test once per HostSets value, named CxxGlobal or CSetlocale instead of by index.
INSTANTIATE_TEST_SUITE_P(Hosts, HostLocale, testing::Values(HostSets::kCxxLocale, HostSets::kCLocale),
                         [](const testing::TestParamInfo<HostSets>& info) {
                             return info.param == HostSets::kCxxLocale ? std::string("CxxGlobal")
                                                                       : std::string("CSetlocale");
                         });

}  // namespace
