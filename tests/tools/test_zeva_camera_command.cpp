// zeva camera, run as a host would run it, against a local stream.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "camera/http_test_server.h"
#include "temp_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

int Zeva(const std::string& args) {
    const int status = std::system((std::string(ZEVA_BINARY_DIR "/zeva ") + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(ZevaCameraCommand, SavesDistinctFramesAsTheyCame) {
    if (access(ZEVA_BINARY_DIR "/zeva", X_OK) != 0) GTEST_SKIP() << "the zeva tool is not built";
    std::string pattern = TempPath("zeva-camera-command-XXXXXX");
    // mkdtemp rewrites the XXXXXX in place, so it gets the string's own buffer, and the folder
    // name is then read back from pattern.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    const std::string dir = pattern;
    const std::vector<Bytes> frames = {camtest::EncodeJpeg(40, 30, 1), camtest::EncodeJpeg(40, 30, 2),
                                       camtest::EncodeJpeg(40, 30, 3)};
    camtest::TestHttpServer server([&](camtest::Connection& c) {
        // Each client gets the stream head, then the three frames in turn every 10 ms, until a
        // send fails because the tool has disconnected.
        if (c.ReadRequest().empty() || !c.SendStreamHead()) return;
        for (size_t i = 0; c.SendPart(frames[i % frames.size()]); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    EXPECT_EQ(Zeva("camera " + server.url() + " --frames 3 --out " + dir + " --timeout " +
                   std::to_string(camtest::kOpenTimeout) + " --faces"),
              0);
    std::vector<Bytes> saved;
    // The tool numbers its saved frames from 0001; a file it did not write reads as empty and
    // fails the checks below.
    for (const char* name : {"/frame-0001.jpg", "/frame-0002.jpg", "/frame-0003.jpg"}) saved.push_back(ReadAll(dir + name));
    for (const Bytes& s : saved) EXPECT_TRUE(s == frames[0] || s == frames[1] || s == frames[2]);
    // Neighbouring saves must differ, because the server never sends the same frame twice in a
    // row.
    EXPECT_NE(saved[0], saved[1]);
    EXPECT_NE(saved[1], saved[2]);
    server.Stop();
    // Nothing listens any more: the command fails.
    EXPECT_EQ(Zeva("camera " + server.url() + " --timeout 1"), 1);
    // The shell removes the scratch folder; the path is single-quoted.
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
