// Third-party photos, models and data sets live in a folder beside the
// repository (../shared, or -DZEVA_SHARED_DIR=...), never inside it. A clone
// without that folder still runs the whole suite: a test that reads from it
// skips, naming the file it misses.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace shared_data {

// The full path of a file in the folder, e.g. Path("testdata/group5.jpg").
inline std::string Path(const std::string& relative) { return std::string(ZEVA_SHARED_DIR) + "/" + relative; }

// The full path of the first file that cannot be read, or "" when all can.
inline std::string FirstMissing(const std::vector<std::string>& relatives) {
    for (const std::string& relative : relatives) {
        const std::string path = Path(relative);
        if (access(path.c_str(), R_OK) != 0) return path;
    }
    return {};
}

}  // namespace shared_data

// Skips the current test when one of the files is missing; use it in a test
// body or in a fixture's SetUp (in a helper it would only leave the helper).
#define ZEVA_SKIP_WITHOUT_SHARED(...)                                                                        \
    do {                                                                                                     \
        const std::string zeva_missing_ = ::shared_data::FirstMissing({__VA_ARGS__});                        \
        if (!zeva_missing_.empty())                                                                          \
            GTEST_SKIP() << "needs " << zeva_missing_                                                        \
                         << " (third-party data kept beside the repository, not in it; see the README)";     \
    } while (0)
