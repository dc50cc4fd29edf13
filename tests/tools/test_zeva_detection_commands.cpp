// The zeva tool's detection commands, run as a host would run them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "zeva.h"

namespace {

class ZevaDetectionCommands : public testing::Test {
protected:
    void SetUp() override {
        if (access(ZEVA_BINARY_DIR "/zeva", X_OK) != 0) GTEST_SKIP() << "the zeva tool is not built";
        char pattern[] = "/tmp/zeva-detection-commands-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    // Exit code of `zeva ARGS`; its standard output goes to `output`.
    int Zeva(const std::string& args) {
        const std::string file = dir + "/out.txt";
        const int status =
            std::system((std::string(ZEVA_BINARY_DIR "/zeva ") + args + " >" + file + " 2>/dev/null").c_str());
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        output = text.str();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string dir, output;
    const std::string photo = ZEVA_SHARED_DIR "/testdata/group5.jpg";
};

TEST_F(ZevaDetectionCommands, DetectAndFeatures) {
    ASSERT_EQ(Zeva("detect " + photo + " --keep-uncertain --json --draw " + dir + "/faces.png"), 0);
    EXPECT_NE(output.find("\"faces\": 5"), std::string::npos) << output;
    EXPECT_NE(output.find("\"rotation\""), std::string::npos);
    EXPECT_NE(output.find("\"confidence\""), std::string::npos);
    EXPECT_EQ(access((dir + "/faces.png").c_str(), R_OK), 0);
    ASSERT_EQ(Zeva("features " + photo + " --json --draw " + dir + "/points.png"), 0);
    EXPECT_NE(output.find("\"positions\""), std::string::npos);
    EXPECT_EQ(access((dir + "/points.png").c_str(), R_OK), 0);
}

TEST_F(ZevaDetectionCommands, UsageAndLibraryErrors) {
    EXPECT_EQ(Zeva("detect"), 2);
    EXPECT_EQ(Zeva("detect " + photo + " --width many"), 2);
    EXPECT_EQ(Zeva("detect " + photo + " --width 19"), 1);  // refused by the library
    EXPECT_EQ(Zeva("detect " + dir + "/missing.jpg"), 1);
    EXPECT_EQ(Zeva("features " + dir + "/missing.jpg"), 1);
}

}  // namespace
