// zeva attributes, run as a host would run it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "shared_data.h"

namespace {

// Exit code of `zeva ARGS`; its standard output goes to `output`.
int Zeva(const std::string& args, std::string& output) {
    output.clear();
    // Callers wrap the photo path in single quotes, and stderr goes to /dev/null, so only the
    // tool's standard output reaches the pipe.
    FILE* p = popen((std::string(ZEVA_BINARY_DIR "/zeva ") + args + " 2>/dev/null").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    // pclose waits for the tool and returns its wait status; a failed popen and a tool killed by a
    // signal both come back as -1.
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ZevaAttributesCommand, PrintsTheTextOfEveryFace) {
    if (access(ZEVA_BINARY_DIR "/zeva", X_OK) != 0) GTEST_SKIP() << "the zeva tool is not built";
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    const std::string photo = shared_data::Path("testdata/group5.jpg");
    std::string out;
    ASSERT_EQ(Zeva("attributes '" + photo + "' --request 'Gender;Angles' --json", out), 0);
    EXPECT_NE(out.find("\"faces\": 5"), std::string::npos) << out;
    EXPECT_NE(out.find("Female="), std::string::npos) << out;
    EXPECT_NE(out.find(";Tilt="), std::string::npos) << out;
    // The tool does not accept Height in a request, and the test expects exit code 1 for it, not
    // the usage code 2.
    EXPECT_EQ(Zeva("attributes '" + photo + "' --request 'Gender;Height'", out), 1);
    EXPECT_NE(Zeva("attributes", out), 0);
}

}  // namespace
