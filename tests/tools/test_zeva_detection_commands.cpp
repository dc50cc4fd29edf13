// The zeva tool's detection commands, run as a host would run them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "shared_data.h"
#include "temp_files.h"
#include "zeva.h"

namespace {

class ZevaDetectionCommands : public testing::Test {
protected:
    // SetUp skips the test when the tool binary is missing; otherwise it gives each test its own
    // fresh scratch folder.
    void SetUp() override {
        if (access(ZEVA_BINARY_DIR "/zeva", X_OK) != 0) GTEST_SKIP() << "the zeva tool is not built";
        std::string pattern = TempPath("zeva-detection-commands-XXXXXX");
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // TearDown also runs after a skip in SetUp; dir is then still empty, so nothing is
        // removed.
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    // Exit code of `zeva ARGS`; its standard output goes to `output`.
    int Zeva(const std::string& args) {
        // Output is redirected to a file in the scratch folder, so this needs SetUp to have set
        // dir; each call overwrites both out.txt and output.
        const std::string file = dir + "/out.txt";
        const int status =
            std::system((std::string(ZEVA_BINARY_DIR "/zeva ") + args + " >" + file + " 2>/dev/null").c_str());
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        output = text.str();
        // A tool killed by a signal is reported as -1, which matches no expected exit code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string dir, output;
    const std::string photo = ZEVA_SHARED_DIR "/testdata/group5.jpg";
};

TEST_F(ZevaDetectionCommands, DetectAndFeatures) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    ASSERT_EQ(Zeva("detect " + photo + " --keep-uncertain --json --draw " + dir + "/faces.png"), 0);
    EXPECT_NE(output.find("\"faces\": 5"), std::string::npos) << output;
    EXPECT_NE(output.find("\"rotation\""), std::string::npos);
    EXPECT_NE(output.find("\"confidence\""), std::string::npos);
    EXPECT_EQ(access((dir + "/faces.png").c_str(), R_OK), 0);
    ASSERT_EQ(Zeva("features " + photo + " --json --draw " + dir + "/points.png"), 0);
    EXPECT_NE(output.find("\"positions\""), std::string::npos);
    EXPECT_EQ(access((dir + "/points.png").c_str(), R_OK), 0);
}

// The confidence level the tool prints is the level a one-face detection
// with the same parameters reports.
TEST_F(ZevaDetectionCommands, ConfidenceIsTheFirstFacesLevel) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    ASSERT_EQ(Zeva("detect " + photo + " --json"), 0);
    // The library calls run in this test process, separately from the tool, and only after the
    // tool's output has been captured.
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetFaceDetectionParameters(true, true, 384), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetFaceDetectionThreshold(5), ZEVA_SUCCESS);
    ZEVA_SetParameter("TrimFacesWithUncertainFacialFeatures", "true");
    ZEVA_SetParameter("TrimOutOfScreenFaces", "true");
    ZEVA_ImageHandle image = 0;
    ASSERT_EQ(ZEVA_LoadImageFromFile(&image, photo.c_str()), ZEVA_SUCCESS);
    TFacePosition first;
    // ZEVA_DetectFace reports a single face, and the confidence read next is that detection's
    // level.
    ASSERT_EQ(ZEVA_DetectFace(image, &first), ZEVA_SUCCESS);
    int confidence = 0;
    ASSERT_EQ(ZEVA_GetDetectedFaceConfidence(&confidence), ZEVA_SUCCESS);
    ZEVA_Finalize();
    EXPECT_GT(confidence, 0);
    // The trailing comma stops a level of 12 from matching the start of 123 in the output.
    EXPECT_NE(output.find("\"confidence\": " + std::to_string(confidence) + ","), std::string::npos) << output;
}

// A photo stored a quarter turn counter-clockwise with EXIF orientation 6
// ("turn clockwise to view") is detected in its upright frame.
TEST_F(ZevaDetectionCommands, ExifOrientationIsApplied) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    const std::string turned = dir + "/turned.jpg", tagged = dir + "/exif6.jpg";
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    ZEVA_ImageHandle upright = 0, sideways = 0;
    ASSERT_EQ(ZEVA_LoadImageFromFile(&upright, photo.c_str()), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_CreateEmptyImage(&sideways), ZEVA_SUCCESS);
    // The quarter turn of -1 makes the sideways copy, whose width and height are the upright
    // photo's, swapped.
    ASSERT_EQ(ZEVA_RotateImage90(upright, -1, sideways), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SaveImageToFile(sideways, turned.c_str()), ZEVA_SUCCESS);
    ZEVA_Finalize();

    std::ifstream in(turned, std::ios::binary);
    std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file needs at least two bytes because the segment is inserted at offset 2, right after
    // the JPEG start-of-image marker.
    ASSERT_GT(jpeg.size(), 2u);
    // APP1: "Exif", a little-endian TIFF header and one IFD entry, orientation (0x0112) = 6.
    static const unsigned char app1[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0,
                                         8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
    jpeg.insert(2, reinterpret_cast<const char*>(app1), sizeof app1);
    std::ofstream(tagged, std::ios::binary) << jpeg;

    // The tool reads the tagged copy; the expected size below is that of the upright frame, not of
    // the stored sideways pixels.
    ASSERT_EQ(Zeva("detect " + tagged + " --json"), 0);
    EXPECT_NE(output.find("\"width\": 1024, \"height\": 1388"), std::string::npos) << output;
    EXPECT_NE(output.find("\"faces\": 5"), std::string::npos) << output;
}

TEST_F(ZevaDetectionCommands, UsageAndLibraryErrors) {
    // Exit code 2 is for a bad command line, such as a missing image or a non-numeric width; 1 is
    // for a failure after the arguments were accepted.
    EXPECT_EQ(Zeva("detect"), 2);
    EXPECT_EQ(Zeva("detect " + photo + " --width many"), 2);
    EXPECT_EQ(Zeva("detect " + photo + " --width 19"), 1);  // refused by the library
    // A missing input file is a runtime failure, not a usage error.
    EXPECT_EQ(Zeva("detect " + dir + "/missing.jpg"), 1);
    EXPECT_EQ(Zeva("features " + dir + "/missing.jpg"), 1);
}

}  // namespace
