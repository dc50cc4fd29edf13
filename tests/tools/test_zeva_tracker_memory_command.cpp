// zeva tracker-memory, run as a host would run it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "temp_files.h"
#include "zeva.h"

namespace {

// Runs the built zeva binary through the shell and sends both stdout and stderr to a temp file
// named after the process id. When output is given, the file is read back into it in 512-byte
// chunks, and the file is then deleted. Returns the exit code, or -1 when the process did not end
// through a normal exit.
int zeva(const std::string& args, std::string* output = nullptr) {
    const std::string out = TempPath("zeva-tracker-memory-command-" + std::to_string(getpid()) + ".txt");
    const int status = std::system((std::string(ZEVA_BINARY_DIR "/zeva ") + args + " >" + out + " 2>&1").c_str());
    if (output) {
        output->clear();
        if (FILE* f = std::fopen(out.c_str(), "r")) {
            char buffer[512];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) output->append(buffer, n);
            std::fclose(f);
        }
    }
    std::remove(out.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ZevaTrackerMemoryCommand, ListsAndResaves) {
    // The command test needs the executable, not just the library, so it is skipped rather than
    // failed when the tool was not built.
    if (access(ZEVA_BINARY_DIR "/zeva", X_OK) != 0) GTEST_SKIP() << "the zeva tool is not built";
    const std::string image = TempPath("zeva-tracker-memory-command-" + std::to_string(getpid()) + ".bin");
    const std::string copy = image + ".copy";
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    ZEVA_TrackerHandle tracker = 0;
    ASSERT_EQ(ZEVA_CreateTracker(&tracker), ZEVA_SUCCESS);
    // The image is the memory of a freshly created, empty tracker. The command is expected to
    // report 0 records and an image of 52 bytes for it.
    ASSERT_EQ(ZEVA_SaveTrackerMemoryToFile(tracker, image.c_str()), ZEVA_SUCCESS);
    ZEVA_FreeTracker(tracker);
    ZEVA_Finalize();

    std::string output;
    EXPECT_EQ(zeva("tracker-memory " + image + " --json --save " + copy, &output), 0);
    EXPECT_NE(output.find("\"records\": \"0\""), std::string::npos) << output;
    EXPECT_NE(output.find("\"image-bytes\": 52"), std::string::npos) << output;
    EXPECT_EQ(access(copy.c_str(), R_OK), 0);
    // A missing input file must give exit code 1, with the library's error name in the printed
    // output.
    EXPECT_EQ(zeva("tracker-memory /no/such/image.bin", &output), 1);
    EXPECT_NE(output.find("ZEVA_E_MISSING_FILE"), std::string::npos) << output;
    std::remove(image.c_str());
    std::remove(copy.c_str());
}

}  // namespace
