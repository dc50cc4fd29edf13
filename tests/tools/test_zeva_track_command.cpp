// zeva track, run as a host would run it, on a folder of frames made from
// real photos: the second run, with the memory the first one saved, knows
// the person from its first frame on.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <regex>
#include <string>

#include "camera/http_test_server.h"
#include "temp_files.h"
#include "tracker/clip_maker.h"
#include "zeva.h"

namespace {

int zeva(const std::string& args, std::string& output) {
    const std::string out = TempPath("zeva-track-command-" + std::to_string(getpid()) + ".txt");
    const int status = std::system((std::string(ZEVA_BINARY_DIR "/zeva ") + args + " >" + out + " 2>&1").c_str());
    output.clear();
    if (FILE* f = std::fopen(out.c_str(), "r")) {
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) output.append(buffer, n);
        std::fclose(f);
    }
    std::remove(out.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The identity IDs in a --json output, in order.
std::vector<std::string> ids_of(const std::string& text) {
    std::vector<std::string> ids;
    const std::regex id("\"id\": (-?[0-9]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it)
        ids.push_back((*it)[1]);
    return ids;
}

TEST(ZevaTrackCommand, TracksAFolderAndKeepsItsMemory) {
    ZEVA_SKIP_WITHOUT_SHARED(clips::CelebFile("000131.jpg"));
    if (access(ZEVA_BINARY_DIR "/zeva", X_OK) != 0) GTEST_SKIP() << "the zeva tool is not built";
    std::string pattern = TempPath("zeva-track-command-XXXXXX");
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    const std::string dir = pattern, frames = dir + "/frames", drawn = dir + "/drawn", memory = dir + "/memory.bin";
    ASSERT_EQ(std::system(("mkdir -p '" + frames + "' '" + drawn + "'").c_str()), 0);
    {
        ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
        const clips::Picture person = clips::CelebPhoto("000131.jpg");
        for (int f = 0; f < 4; ++f) {
            clips::ImageGuard image{clips::ToImage(clips::Compose(240, 180, {{&person, 100.0 + 5 * f, 90.0, 1.0}}))};
            // Name order, not creation order, is frame order; PNG and JPEG alike.
            const std::string name = frames + "/f" + std::to_string(f) + (f % 2 ? ".png" : ".jpg");
            ASSERT_EQ(ZEVA_SaveImageToFile(image.handle, name.c_str()), ZEVA_SUCCESS);
        }
        ZEVA_Finalize();
    }
    std::string out;
    ASSERT_EQ(zeva("track " + frames + " --json --memory " + memory + " --draw " + drawn, out), 0) << out;
    std::vector<std::string> ids = ids_of(out);
    ASSERT_FALSE(ids.empty()) << out;  // identities come after two frames
    const std::string first = ids.back();
    EXPECT_NE(first, "-1");
    EXPECT_EQ(access((drawn + "/frame-0004.jpg").c_str(), R_OK), 0);
    EXPECT_EQ(access(memory.c_str(), R_OK), 0);

    ASSERT_EQ(zeva("track " + frames + " --json --memory " + memory, out), 0) << out;
    ids = ids_of(out);
    ASSERT_EQ(ids.size(), 4u) << out;  // known from the first frame on
    for (const std::string& id : ids) EXPECT_EQ(id, first);

    EXPECT_EQ(zeva("track " + dir + "/missing", out), 1);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// Frames of a live MJPEG stream, read through the library's camera
// functions.
TEST(ZevaTrackCommand, TracksAnMjpegStream) {
    ZEVA_SKIP_WITHOUT_SHARED(clips::CelebFile("000176.jpg"));
    if (access(ZEVA_BINARY_DIR "/zeva", X_OK) != 0) GTEST_SKIP() << "the zeva tool is not built";
    const std::string path = TempPath("zeva-track-stream-" + std::to_string(getpid()) + ".jpg");
    std::vector<std::vector<uint8_t>> frames;
    {
        ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
        const clips::Picture person = clips::CelebPhoto("000176.jpg");
        for (int f = 0; f < 3; ++f) {
            clips::ImageGuard image{clips::ToImage(clips::Compose(240, 180, {{&person, 110.0 + 4 * f, 90.0, 1.0}}))};
            ASSERT_EQ(ZEVA_SaveImageToFile(image.handle, path.c_str()), ZEVA_SUCCESS);
            std::ifstream in(path, std::ios::binary);
            frames.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        ZEVA_Finalize();
        std::remove(path.c_str());
    }
    camtest::TestHttpServer server([&](camtest::Connection& c) {
        if (c.ReadRequest().empty() || !c.SendStreamHead()) return;
        for (size_t i = 0; c.SendPart(frames[i % frames.size()]); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    std::string out;
    // The stream goes on until the test stops it; the tool waits for each
    // frame as long as a slow machine needs.
    const std::string timeout = " --timeout " + std::to_string(camtest::kOpenTimeout);
    EXPECT_EQ(zeva("track " + server.url() + " --frames 4" + timeout + " --json", out), 0) << out;
    EXPECT_NE(out.find("\"frames\": 4"), std::string::npos) << out;
    EXPECT_FALSE(ids_of(out).empty()) << out;  // the face got its identity
    server.Stop();
}

}  // namespace
