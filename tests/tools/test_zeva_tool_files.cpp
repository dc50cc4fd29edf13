// The zeva tool's own files: outputs replace their targets whole (a failed
// write leaves the old file), inputs and outputs that are not regular files
// are refused at once instead of blocking.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "camera/http_test_server.h"
#include "shared_data.h"
#include "temp_files.h"
#include "zeva.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                std::streamsize(bytes.size()));
}

class ZevaToolFiles : public testing::Test {
protected:
    void SetUp() override {
        if (access(ZEVA_BINARY_DIR "/zeva", X_OK) != 0) GTEST_SKIP() << "the zeva tool is not built";
        std::string pattern = TempPath("zeva-tool-files-XXXXXX");
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    // Exit code of `zeva ARGS` run by `sh -c` after `prefix` (shell words),
    // its output discarded. A command that blocks (on a FIFO, say) holds the
    // test until ctest's timeout fails it.
    int Zeva(const std::string& args, const std::string& prefix = "") {
        const std::string command = prefix + "exec " + ZEVA_BINARY_DIR + "/zeva " + args + " >/dev/null 2>&1";
        const int status = std::system(("sh -c \"" + command + "\"").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Names in the folder that look like temporary files of a save.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().filename().string().find(".zeva-") != std::string::npos)
                found.push_back(entry.path().filename().string());
        return found;
    }
    // A small picture without faces.
    std::string BlankPicture() {
        const std::string path = dir + "/blank.png";
        EXPECT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
        std::vector<unsigned char> pixels(64 * 48 * 3, 128);
        ZEVA_ImageHandle image = 0;
        EXPECT_EQ(ZEVA_LoadImageFromBuffer(&image, pixels.data(), 64, 48, 64 * 3, ZEVA_LAYOUT_RGB24), ZEVA_SUCCESS);
        EXPECT_EQ(ZEVA_SaveImageToFile(image, path.c_str()), ZEVA_SUCCESS);
        ZEVA_FreeImage(image);
        ZEVA_Finalize();
        return path;
    }
    std::string dir;
};

TEST_F(ZevaToolFiles, TemplateFileIsReplacedWholeOrNotAtAll) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    const std::string photo = shared_data::Path("testdata/group5.jpg");
    const std::string target = dir + "/faces.tpl", link = dir + "/faces-link.tpl";
    WriteAll(target, Bytes{'o', 'l', 'd'});
    ASSERT_EQ(::link(target.c_str(), link.c_str()), 0);

    // The new content goes into a new file: the old one, still reachable
    // through the second link, is not written over.
    ASSERT_EQ(Zeva("template " + photo + " -o " + target), 0);
    const Bytes templates = ReadAll(target);
    ASSERT_EQ(templates.size(), 5 * sizeof(ZEVA_FaceTemplate2));
    EXPECT_EQ(ReadAll(link), (Bytes{'o', 'l', 'd'}));

    // A disk that fills up after 512 bytes: the command fails and the
    // previous templates stay whole, with no temporary file left.
    EXPECT_NE(Zeva("template " + photo + " -o " + target, "trap '' XFSZ; ulimit -f 1; "), 0);
    EXPECT_EQ(ReadAll(target), templates);
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_EQ(Zeva("match " + target + " " + target), 0);
}

TEST_F(ZevaToolFiles, FifosAreRefusedNotWaitedOn) {
    const std::string fifo = dir + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(Zeva("match " + fifo + " " + fifo), 1);
    EXPECT_EQ(Zeva("template " + BlankPicture() + " -o " + fifo), 1);
    struct stat info {};
    ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(ZevaToolFiles, CameraFramesReplaceTheirFiles) {
    const Bytes jpeg = camtest::EncodeJpeg(40, 30, 1);
    camtest::TestHttpServer server([&](camtest::Connection& c) {
        if (c.ReadRequest().empty() || !c.SendStreamHead()) return;
        while (c.SendPart(jpeg)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    const std::string frame = dir + "/frame-0001.jpg", link = dir + "/kept.jpg";
    WriteAll(frame, Bytes{'o', 'l', 'd'});
    ASSERT_EQ(::link(frame.c_str(), link.c_str()), 0);
    EXPECT_EQ(Zeva("camera " + server.url() + " --frames 1 --out " + dir + " --timeout " +
                   std::to_string(camtest::kOpenTimeout)),
              0);
    EXPECT_EQ(ReadAll(frame), jpeg);
    EXPECT_EQ(ReadAll(link), (Bytes{'o', 'l', 'd'}));
    EXPECT_TRUE(Leftovers().empty());
    server.Stop();
}

// An output that is one of the command's inputs, by its own name, another
// spelling or a link, is refused (a usage error) before anything is written:
// `zeva template in.jpg -o in.jpg` replaced the photo with templates.
TEST_F(ZevaToolFiles, OutputsThatAreInputsAreRefused) {
    const std::string blank = BlankPicture();
    ASSERT_EQ(::symlink(blank.c_str(), (dir + "/link.png").c_str()), 0);
    ASSERT_EQ(::link(blank.c_str(), (dir + "/hard.png").c_str()), 0);
    ASSERT_EQ(::mkdir((dir + "/frames").c_str(), 0700), 0);
    const std::string frame = dir + "/frames/frame-0001.jpg", memory = dir + "/memory.zeva";
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    ZEVA_ImageHandle image = 0;
    ASSERT_EQ(ZEVA_LoadImageFromFile(&image, blank.c_str()), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SaveImageToFile(image, frame.c_str()), ZEVA_SUCCESS);
    ZEVA_FreeImage(image);
    ZEVA_TrackerHandle tracker = 0;
    ASSERT_EQ(ZEVA_CreateTracker(&tracker), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SaveTrackerMemoryToFile(tracker, memory.c_str()), ZEVA_SUCCESS);
    ZEVA_FreeTracker(tracker);
    ZEVA_Finalize();
    const Bytes picture = ReadAll(blank), frameBytes = ReadAll(frame), memoryBytes = ReadAll(memory);

    const std::string d = dir + "/";
    const struct {
        std::string args;
        int exitCode;
    } cases[] = {
        {"template " + blank + " -o " + blank, 2},
        {"template " + blank + " -o " + d + "link.png", 2},
        {"template " + d + "link.png -o " + d + "hard.png", 2},
        {"detect " + blank + " --draw " + d + "link.png", 2},
        {"features " + blank + " --draw " + blank, 2},
        {"convert " + blank + " " + d + "frames/../blank.png", 2},
        {"resize " + blank + " " + blank + " --scale 0.5", 2},
        {"paste " + d + "frames/frame-0001.jpg " + blank + " " + d + "hard.png", 2},
        {"tracker-memory " + memory + " --save " + memory, 2},
        {"track " + d + "frames --draw " + d + "frames", 2},
        {"track " + d + "frames --memory " + frame, 2},
        {"convert " + blank + " " + d + "copy.png", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(Zeva(c.args), c.exitCode);
        EXPECT_EQ(ReadAll(blank), picture);
        EXPECT_EQ(ReadAll(frame), frameBytes);
        EXPECT_EQ(ReadAll(memory), memoryBytes);
    }
    EXPECT_TRUE(Leftovers().empty());
}

// No face, no template: the command fails and the file keeps what it held.
TEST_F(ZevaToolFiles, TemplateOfAPictureWithoutFacesWritesNothing) {
    const std::string target = dir + "/faces.tpl";
    WriteAll(target, Bytes{'o', 'l', 'd'});
    EXPECT_EQ(Zeva("template " + BlankPicture() + " -o " + target), 1);
    EXPECT_EQ(ReadAll(target), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(Zeva("template " + BlankPicture()), 1);
}

}  // namespace
