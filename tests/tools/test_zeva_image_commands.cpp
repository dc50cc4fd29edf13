// The zeva tool's image commands, run as a host would run them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "shared_data.h"
#include "temp_files.h"
#include "zeva.h"

namespace {

class ZevaImageCommands : public testing::Test {
protected:
    void SetUp() override {
        // Builds of the test program alone (the sanitizer run) have no tool.
        if (access(ZEVA_BINARY_DIR "/zeva", X_OK) != 0) GTEST_SKIP() << "the zeva tool is not built";
        std::string pattern = TempPath("zeva-image-commands-XXXXXX");
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
        // The library is initialized here for SizeOf, which loads the tool's outputs in this
        // process; TearDown finalizes it.
        ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    }
    void TearDown() override {
        ZEVA_Finalize();
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    // Exit code of `zeva ARGS` with its output discarded.
    int Zeva(const std::string& args) {
        const int status = std::system((std::string(ZEVA_BINARY_DIR "/zeva ") + args + " >/dev/null 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Width and height of a picture file, {-1, -1} when it cannot be loaded.
    std::pair<int, int> SizeOf(const std::string& path) {
        ZEVA_ImageHandle h;
        // A missing or unreadable file gives {-1, -1}, which no real size equals, so a failed
        // write shows up in the size checks.
        if (ZEVA_LoadImageFromFile(&h, path.c_str()) != ZEVA_SUCCESS) return {-1, -1};
        int w = 0, hgt = 0;
        ZEVA_GetImageWidth(h, &w);
        ZEVA_GetImageHeight(h, &hgt);
        // Each successful load frees its handle, so a SizeOf call leaves no image open.
        ZEVA_FreeImage(h);
        return {w, hgt};
    }
    std::string dir;
    const std::string photo = ZEVA_SHARED_DIR "/testdata/pair2.jpg";
};

TEST_F(ZevaImageCommands, ProduceTheExpectedSizes) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/pair2.jpg");
    const std::pair<int, int> original = SizeOf(photo);
    ASSERT_GT(original.first, 0);
    // The corners are inclusive: -10 to 109 is 120 columns and -10 to 89 is 100 rows, and the area
    // outside the photo still counts.
    ASSERT_EQ(Zeva("crop " + photo + " " + dir + "/crop.png --rect -10,-10,109,89 --replicate"), 0);
    EXPECT_EQ(SizeOf(dir + "/crop.png"), std::make_pair(120, 100));
    // A quarter turn swaps the sides, so 120 by 100 becomes 100 by 120; the 12.5 degree turn below
    // keeps the size.
    ASSERT_EQ(Zeva("rotate " + dir + "/crop.png " + dir + "/turned.png --quarter -1"), 0);
    EXPECT_EQ(SizeOf(dir + "/turned.png"), std::make_pair(100, 120));
    ASSERT_EQ(Zeva("rotate " + dir + "/crop.png " + dir + "/tilted.png --angle 12.5 --center 30,40"), 0);
    EXPECT_EQ(SizeOf(dir + "/tilted.png"), std::make_pair(120, 100));
    // Scaling 120 by 100 by 2.5 gives 300 by 250.
    ASSERT_EQ(Zeva("resize " + dir + "/crop.png " + dir + "/big.bmp --scale 2.5"), 0);
    EXPECT_EQ(SizeOf(dir + "/big.bmp"), std::make_pair(300, 250));
    ASSERT_EQ(Zeva("resize " + dir + "/crop.png " + dir + "/xy.png --scale-x 0.5 --scale-y 2"), 0);
    EXPECT_EQ(SizeOf(dir + "/xy.png"), std::make_pair(59, 199));
    ASSERT_EQ(Zeva("mirror " + dir + "/crop.png " + dir + "/mirror.png --top-bottom"), 0);
    EXPECT_EQ(SizeOf(dir + "/mirror.png"), std::make_pair(120, 100));
    // Pasting the crop at 50,60 onto the photo writes a picture the size of the background.
    ASSERT_EQ(Zeva("paste " + dir + "/crop.png " + photo + " " + dir + "/paste.jpg --at 50,60 --json"), 0);
    EXPECT_EQ(SizeOf(dir + "/paste.jpg"), original);
}

TEST_F(ZevaImageCommands, UsageAndLibraryErrors) {
    // Each of these five command lines is malformed and is expected to give exit code 2.
    EXPECT_EQ(Zeva("resize " + photo + " " + dir + "/x.png"), 2);                  // no scale
    EXPECT_EQ(Zeva("resize " + photo + " " + dir + "/x.png --scale two"), 2);      // not a number
    EXPECT_EQ(Zeva("crop " + photo + " " + dir + "/x.png --rect 1,2,3"), 2);       // three corners
    // Giving both an angle and a quarter turn is a usage error.
    EXPECT_EQ(Zeva("rotate " + photo + " " + dir + "/x.png --angle 5 --quarter 1"), 2);
    EXPECT_EQ(Zeva("paste " + photo + " " + dir + "/x.png"), 2);                   // no background
    // The second corner lies above and to the left of the first; the command line itself is valid,
    // so the library's refusal gives 1.
    EXPECT_EQ(Zeva("crop " + photo + " " + dir + "/x.png --rect 10,10,5,5"), 1);   // refused by the library
    EXPECT_EQ(Zeva("resize " + dir + "/missing.jpg " + dir + "/x.png --scale 2"), 1);
    // x.png must still fail to load after all the failing calls above.
    EXPECT_EQ(SizeOf(dir + "/x.png").first, -1);  // nothing written
}

}  // namespace
