// The build tree's zeva tool, run from any folder, loads only the system's
// libraries and its own: copies of the libraries it needs, planted in the
// folder it is run from, are never loaded.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "temp_files.h"

namespace {

std::string Quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

TEST(ZevaToolSearchPath, LibrariesInTheWorkingFolderAreNotLoaded) {
    const std::string tool = ZEVA_BINARY_DIR "/zeva";
    if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "the zeva tool is not built";
    namespace fs = std::filesystem;
    std::string pattern = TempPath("zeva-search-path.XXXXXX");
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    const fs::path folder = pattern;
    for (const char* name : {"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libc.so.6", "libzeva.so.1"})
        fs::copy_file(ZEVA_SEARCH_PATH_BAIT, folder / name);
    const std::string command = "cd " + Quoted(folder.string()) + " && " + Quoted(tool) + " version > out.txt 2>&1";
    const int status = std::system(command.c_str());
    std::string out;
    if (FILE* f = std::fopen((folder / "out.txt").c_str(), "r")) {
        char buffer[512];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
        std::fclose(f);
    }
    EXPECT_FALSE(fs::exists(folder / "bait-was-loaded")) << "the tool loaded a library of its working folder";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("ZEVA: "), std::string::npos) << out;
    fs::remove_all(folder);
}

}  // namespace
