// What a hostile or careless host can hand the library: paths that are not
// plain files, files that declare far more than they hold, save targets that
// are links or devices, and arguments at the edges of int arithmetic. Each
// must end quickly with a status and lose nothing.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/image_fixtures.h"
#include "library_test.h"
#include "zeva.h"

namespace {

using fixtures::TempDir;

class HostileInputs : public LibraryTest {
protected:
    ZEVA_ImageHandle LoadPattern(int width, int height) {
        const std::vector<uint8_t> pixels = fixtures::Pattern(width, height, 3);
        ZEVA_ImageHandle h = 0;
        EXPECT_EQ(ZEVA_LoadImageFromBuffer(&h, pixels.data(), width, height, width * 3, ZEVA_LAYOUT_RGB24),
                  ZEVA_SUCCESS);
        return h;
    }
};

bool IsSymlink(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

mode_t FileType(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & S_IFMT) : 0;
}

TEST_F(HostileInputs, InputsThatAreNotRegularFilesAreRefusedAtOnce) {
    TempDir dir;
    const std::string fifo = dir.path("pipe.jpg");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO without a writer would block an ordinary open for ever, and
    // /dev/zero would be read without end: either holds the test until
    // ctest's timeout fails it.
    for (const std::string& path : {fifo, dir.dir(), std::string("/dev/zero")}) {
        ZEVA_ImageHandle h = 0;
        EXPECT_EQ(ZEVA_LoadImageFromFile(&h, path.c_str()), ZEVA_E_OPEN_INPUT) << path;
        EXPECT_EQ(ZEVA_SetParameter("FaceDetectionModel", path.c_str()), ZEVA_E_OPEN_INPUT) << path;
    }
}

TEST_F(HostileInputs, ProgressiveJpegScansAreCapped) {
    TempDir dir;
    const std::vector<uint8_t> pixels = fixtures::Pattern(16, 16, 1);
    struct Case {
        int pointTransform;  // 64 x (t + 1) scans
        int status;
    };
    for (const Case& c : {Case{5, ZEVA_SUCCESS}, Case{10, ZEVA_E_MALFORMED_DATA}}) {
        const std::vector<uint8_t> jpeg = fixtures::EncodeProgressiveGreyJpeg(16, 16, pixels, c.pointTransform);
        const std::string path = dir.path("p" + std::to_string(c.pointTransform) + ".jpg");
        fixtures::WriteFile(path, jpeg);
        ZEVA_ImageHandle h = 0;
        EXPECT_EQ(ZEVA_LoadImageFromFile(&h, path.c_str()), c.status) << c.pointTransform;
        ZEVA_ImageHandle m = 0;
        EXPECT_EQ(ZEVA_LoadImageFromJpegBuffer(&m, jpeg.data(), int(jpeg.size())),
                  c.status == ZEVA_SUCCESS ? ZEVA_SUCCESS : ZEVA_E_READ_WRITE)
            << c.pointTransform;
    }
}

TEST_F(HostileInputs, TinyFilesDeclaringHugePicturesAreRefused) {
    TempDir dir;
    // 54 bytes of BMP header declaring 23170 x 23170 pixels.
    std::vector<uint8_t> bmp(54, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bmp[at + i] = uint8_t(v >> (8 * i));
    };
    bmp[0] = 'B', bmp[1] = 'M';
    put32(2, 54), put32(10, 54), put32(14, 40), put32(18, 23170), put32(22, 23170);
    bmp[26] = 1, bmp[28] = 24;
    fixtures::WriteFile(dir.path("bomb.bmp"), bmp);
    ZEVA_ImageHandle h = 0;
    EXPECT_EQ(ZEVA_LoadImageFromFile(&h, dir.path("bomb.bmp").c_str()), ZEVA_E_MALFORMED_DATA);

    // A small JPEG whose frame header claims 26000 x 26000 and whose EXIF
    // orientation turns it: the picture and its turned copy together exceed
    // the decode limit, so nothing that size is allocated.
    std::vector<uint8_t> jpeg = fixtures::EncodeJpeg(16, 16, 3, fixtures::Pattern(16, 16, 3), 90,
                                                     fixtures::ExifOrientationPayload(6, false));
    for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
            jpeg[i + 5] = 26000 >> 8, jpeg[i + 6] = 26000 & 255;
            jpeg[i + 7] = 26000 >> 8, jpeg[i + 8] = 26000 & 255;
            break;
        }
    }
    fixtures::WriteFile(dir.path("bomb.jpg"), jpeg);
    EXPECT_EQ(ZEVA_LoadImageFromFile(&h, dir.path("bomb.jpg").c_str()), ZEVA_E_MALFORMED_DATA);
    EXPECT_EQ(ZEVA_LoadImageFromJpegBuffer(&h, jpeg.data(), int(jpeg.size())), ZEVA_E_READ_WRITE);
}

TEST_F(HostileInputs, SavesFollowLinksAndRefuseNodesThatAreNotFiles) {
    TempDir dir;
    const ZEVA_ImageHandle small = LoadPattern(8, 6);
    const ZEVA_ImageHandle large = LoadPattern(20, 10);
    auto widthOf = [](const std::string& path) {
        ZEVA_ImageHandle h = 0;
        int w = -1;
        if (ZEVA_LoadImageFromFile(&h, path.c_str()) == ZEVA_SUCCESS) ZEVA_GetImageWidth(h, &w);
        ZEVA_FreeImage(h);
        return w;
    };

    // A link stays a link; the file it names gets the new picture.
    const std::string target = dir.path("target.png"), link = dir.path("link.png");
    ASSERT_EQ(ZEVA_SaveImageToFile(small, target.c_str()), ZEVA_SUCCESS);
    ASSERT_EQ(::symlink("target.png", link.c_str()), 0);
    ASSERT_EQ(ZEVA_SaveImageToFile(large, link.c_str()), ZEVA_SUCCESS);
    EXPECT_TRUE(IsSymlink(link));
    EXPECT_EQ(widthOf(target), 20);

    // A dangling link: the file it names is created.
    const std::string dangling = dir.path("dangling.png");
    ASSERT_EQ(::symlink("made.png", dangling.c_str()), 0);
    ASSERT_EQ(ZEVA_SaveImageToFile(small, dangling.c_str()), ZEVA_SUCCESS);
    EXPECT_TRUE(IsSymlink(dangling));
    EXPECT_EQ(widthOf(dir.path("made.png")), 8);

    // A loop of links has no file to replace.
    ASSERT_EQ(::symlink("loop2.png", dir.path("loop1.png").c_str()), 0);
    ASSERT_EQ(::symlink("loop1.png", dir.path("loop2.png").c_str()), 0);
    EXPECT_EQ(ZEVA_SaveImageToFile(small, dir.path("loop1.png").c_str()), ZEVA_E_OPEN_OUTPUT);

    // Nodes that are not regular files are refused and stay what they were.
    const std::string fifo = dir.path("pipe.png");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.path("folder.png");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    struct Node {
        std::string path;
        mode_t type;
    };
    for (const Node& node : {Node{fifo, S_IFIFO}, Node{folder, S_IFDIR}, Node{"/dev/null", S_IFCHR}}) {
        EXPECT_EQ(ZEVA_SaveImageToFile(small, node.path.c_str()), ZEVA_E_OPEN_OUTPUT) << node.path;
        EXPECT_EQ(FileType(node.path), node.type) << node.path;
    }

    // A hard link is replaced under the name saved to: the other name keeps
    // the old picture.
    const std::string first = dir.path("first.png"), second = dir.path("second.png");
    ASSERT_EQ(ZEVA_SaveImageToFile(small, first.c_str()), ZEVA_SUCCESS);
    ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
    ASSERT_EQ(ZEVA_SaveImageToFile(large, second.c_str()), ZEVA_SUCCESS);
    EXPECT_EQ(widthOf(second), 20);
    EXPECT_EQ(widthOf(first), 8);
}

TEST_F(HostileInputs, ArithmeticCornersOfImageOperations) {
    // An RGBA overlay whose right edge lands exactly on INT_MAX lies outside
    // the background: the result is the background.
    const std::vector<uint8_t> rgba = fixtures::Pattern(4, 4, 4);
    ZEVA_ImageHandle overlay = 0, back = 0, out = 0;
    ASSERT_EQ(ZEVA_LoadImageFromBuffer(&overlay, rgba.data(), 4, 4, 16, ZEVA_LAYOUT_RGBA32), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_LoadImageFromBuffer(&back, rgba.data(), 4, 4, 16, ZEVA_LAYOUT_RGBA32), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_CreateEmptyImage(&out), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_PutImageAdjustColors(overlay, INT_MAX - 3, INT_MAX - 3, back, out), ZEVA_SUCCESS);
    int w = 0;
    ZEVA_GetImageWidth(out, &w);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(ZEVA_PutImageAdjustColors(overlay, INT_MAX - 2, 0, back, out), ZEVA_E_BAD_ARGUMENT);

    // A factor so small that no pixel remains is a bad argument; the
    // destination keeps its picture.
    const ZEVA_ImageHandle photo = LoadPattern(40, 30);
    EXPECT_EQ(ZEVA_ResizeImage(photo, out, 1e-300), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_ResizeImageXY(photo, out, 1.0, 1e-300), ZEVA_E_BAD_ARGUMENT);
    ZEVA_GetImageWidth(out, &w);
    EXPECT_EQ(w, 4);
}

TEST_F(HostileInputs, RefusedUserFieldStaysWithTheCaller) {
    // Refused calls must not take the pointer: the caller frees it, once.
    void* field = std::malloc(16);
    EXPECT_EQ(ZEVA_SetContextUserField(7, field), ZEVA_E_BAD_ARGUMENT);  // no such context
    ZEVA_Finalize();
    EXPECT_EQ(ZEVA_SetContextUserField(1, field), ZEVA_E_GENERAL);  // outside the initialised window
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    std::free(field);
}

TEST_F(HostileInputs, Base64TextsBeyondIntAreRefusedBeforeAnyWork) {
    const unsigned char byte = 0;
    char* text = nullptr;
    // Only the length is looked at: nothing is read past the one byte (a
    // read of the rest would fault, or be reported under AddressSanitizer).
    EXPECT_EQ(ZEVA_Base64(&byte, INT_MAX, &text), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_Base64(&byte, 1700000000, &text), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(text, nullptr);
}

// A text of 2 GiB of blanks followed by `tail`, with its terminating NUL,
// made of one 1 MiB block of blanks mapped 2,048 times over: it takes 1 MiB
// of memory. Empty when the machine will not map it.
class LongText {
public:
    explicit LongText(const char* tail) {
        const size_t tailBytes = std::strlen(tail) + 1;
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        size_ = kBlanks + (tailBytes + page - 1) / page * page;
        void* area = ::mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (area == MAP_FAILED) return;
        area_ = static_cast<char*>(area);
        const int block = ::memfd_create("zeva-blanks", 0);
        bool mapped = block >= 0 && ::ftruncate(block, off_t(kBlock)) == 0;
        if (mapped) {
            void* first = ::mmap(area_, kBlock, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, block, 0);
            mapped = first != MAP_FAILED;
            if (mapped) std::memset(first, ' ', kBlock);
        }
        for (size_t at = kBlock; mapped && at < kBlanks; at += kBlock)
            mapped =
                ::mmap(area_ + at, kBlock, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_POPULATE, block, 0) != MAP_FAILED;
        if (block >= 0) ::close(block);
        mapped = mapped && ::mmap(area_ + kBlanks, size_ - kBlanks, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
        if (mapped)
            std::memcpy(area_ + kBlanks, tail, tailBytes);
        else
            Release();
    }
    ~LongText() { Release(); }
    LongText(const LongText&) = delete;
    LongText& operator=(const LongText&) = delete;
    const char* text() const { return area_; }

private:
    static constexpr size_t kBlock = size_t(1) << 20;
    static constexpr size_t kBlanks = size_t(1) << 31;
    void Release() {
        if (area_) ::munmap(area_, size_);
        area_ = nullptr;
    }
    char* area_ = nullptr;
    size_t size_ = 0;
};

// Positions in these texts are kept as int: a text longer than INT_MAX
// characters gave success (or "no such name") and applied nothing. It is
// refused with the parse status, its error position the first one an int
// cannot pass, and nothing of it applied.
TEST_F(HostileInputs, TextsLongerThanIntCanCountAreRefused) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer checks every byte of a 2 GiB read against its shadow memory";
#endif
    // Read to its end, a text costs about a second here: one serves every case.
    const LongText text("TrimOutOfScreenFaces=false;Age=30");
    if (!text.text()) GTEST_SKIP() << "the machine will not map a 2 GiB text";
    ZEVA_TrackerHandle tracker = 0;
    ASSERT_EQ(ZEVA_CreateTracker(&tracker), ZEVA_SUCCESS);
    int context = 0;
    ASSERT_EQ(ZEVA_CreateContext_ID(&context), ZEVA_SUCCESS);
    const struct {
        const char* what;
        int (*call)(const char* text, int* errorPosition, ZEVA_TrackerHandle tracker, int context);
    } cases[] = {
        {"library parameters",
         [](const char* t, int* at, ZEVA_TrackerHandle, int) { return ZEVA_SetParameters(t, at); }},
        {"context parameters",
         [](const char* t, int* at, ZEVA_TrackerHandle, int c) { return ZEVA_SetParameters_C(t, at, c); }},
        {"tracker parameters",
         [](const char* t, int* at, ZEVA_TrackerHandle h, int) { return ZEVA_SetTrackerMultipleParameters(h, t, at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int errorPosition = -1;
        EXPECT_EQ(c.call(text.text(), &errorPosition, tracker, context), ZEVA_E_PARSE);
        EXPECT_EQ(errorPosition, INT_MAX);
    }
    char value[16] = {};
    ASSERT_EQ(ZEVA_GetTrackerParameter(tracker, "TrimOutOfScreenFaces", value, sizeof value), ZEVA_SUCCESS);
    EXPECT_STREQ(value, "true");
    float number = -1;
    EXPECT_EQ(ZEVA_GetValueConfidence(text.text(), "Age", &number), ZEVA_E_PARSE);
    EXPECT_EQ(number, -1);
    ZEVA_FreeContext_ID(context);
    ZEVA_FreeTracker(tracker);
}

}  // namespace
