// A C++ host of the library: built with include/zeva.h and include/zeva.hpp
// only and linked against libzeva.so alone, it uses each exported C++ family
// the way a host program would.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../shared_data.h"
#include "zeva.hpp"

namespace {

// A folder of this test process, removed with its files at the end.
class HostDir {
public:
    HostDir() {
        std::string pattern = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/zeva-host.XXXXXX");
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data())) path_ = buffer.data();
    }
    ~HostDir() {
        for (const std::string& f : files_) std::remove(f.c_str());
        if (!path_.empty()) rmdir(path_.c_str());
    }
    std::string File(const std::string& name) {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }
    bool Ok() const { return !path_.empty(); }

private:
    std::string path_;
    std::vector<std::string> files_;
};

std::vector<unsigned char> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(CxxHost, BmpWrittenAndLoadedThroughTheClass) {
    HostDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.File("picture.bmp");
    {
        BMP out;
        ASSERT_TRUE(out.SetSize(5, 3));
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 5; ++i)
                out.SetPixel(i, j, RGBApixel{uint8_t(10 * i), uint8_t(20 * j), uint8_t(i + j), 0});
        ASSERT_TRUE(out.WriteToFile(path.c_str(), 0));
    }
    EXPECT_EQ(GetBitmapColorDepth(path.c_str()), 24);
    EXPECT_EQ(GetBMFH(path.c_str()).bfOffBits, 54u);

    BMP in;
    ASSERT_TRUE(in.ReadFromFile(path.c_str(), 0));
    EXPECT_EQ(in.TellWidth(), 5);
    EXPECT_EQ(in.TellHeight(), 3);
    EXPECT_EQ(in.TellBitDepth(), 24);
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 5; ++i) {
            const RGBApixel p = in.GetPixel(i, j);
            EXPECT_EQ(p.Blue, 10 * i);
            EXPECT_EQ(p.Green, 20 * j);
            EXPECT_EQ(p.Red, i + j);
        }

    // The library's own loader reads the same file.
    ZEVA_ImageHandle handle = 0;
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_LoadImageFromFile(&handle, path.c_str()), ZEVA_SUCCESS);
    int width = 0;
    ZEVA_GetImageWidth(handle, &width);
    EXPECT_EQ(width, 5);
    // The image table's reader protocol, as a host looking images up itself.
    IncImagesReads();
    EXPECT_EQ(GetImagesReads(), 1);
    EXPECT_TRUE(ValidImage(handle));
    EXPECT_NE(GetIppiImage(handle), nullptr);
    EXPECT_FALSE(ValidImage(handle + 1000));
    DecImagesReads();
    EXPECT_EQ(GetImagesReads(), 0);
    ZEVA_FreeImage(handle);
    ZEVA_Finalize();
}

// An ASCII tag of the host's own: the text of the value, whatever its length
// (its count one-byte elements all lie within the data).
class TextTag : public exif_reader::tag {
public:
    using exif_reader::tag::tag;
    void read_value(const unsigned char* data, bool, unsigned short count, const unsigned long&) override {
        text.assign(reinterpret_cast<const char*>(data), count);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        found = true;
    }
    std::string text;
};

// An APP1 segment with the Orientation (0x0112, SHORT) and Make (0x010F,
// ASCII, stored beyond the IFD) tags, little-endian.
std::vector<unsigned char> ExifSegment(int orientation, const std::string& make) {
    std::vector<unsigned char> p = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&](unsigned v) {
        p.push_back(uint8_t(v));
        p.push_back(uint8_t(v >> 8));
    };
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) p.push_back(uint8_t(v >> (8 * i)));
    };
    const uint32_t makeOffset = 8 + 2 + 2 * 12 + 4;  // after the IFD, from the TIFF header
    put16(2);
    put16(0x0112), put16(3), put32(1), put16(unsigned(orientation)), put16(0);
    put16(0x010F), put16(2), put32(uint32_t(make.size() + 1)), put32(makeOffset);
    put32(0);
    p.insert(p.end(), make.begin(), make.end());
    p.push_back(0);
    // Sized at once: GCC 12 sees a false out-of-bounds copy in an insert
    // that grows a four-byte vector.
    std::vector<unsigned char> segment(p.size() + 4);
    segment[0] = 0xFF;
    segment[1] = 0xE1;
    segment[2] = uint8_t((p.size() + 2) >> 8);
    segment[3] = uint8_t(p.size() + 2);
    std::copy(p.begin(), p.end(), segment.begin() + 4);
    return segment;
}

TEST(CxxHost, ExifTagsFromAFile) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/pair2.jpg");
    std::vector<unsigned char> jpeg = ReadAll(std::string(ZEVA_SHARED_DIR) + "/testdata/pair2.jpg");
    ASSERT_GT(jpeg.size(), 2u);
    const std::vector<unsigned char> app1 = ExifSegment(6, "Zeva Camera");
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());  // right after the start-of-image marker
    HostDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir.File("rotated.jpg");
    WriteAll(path, jpeg);

    exif_reader::tags list;
    auto* orientation = list.add<exif_reader::number_tag<unsigned short>>(0x0112);
    auto* make = list.add<TextTag>(0x010F);
    auto* absent = list.add<exif_reader::number_tag<unsigned int>>(0xA002);  // pixel width: not in the file
    ASSERT_EQ(exif_reader::read_exif(path.c_str(), list), 0);
    EXPECT_TRUE(orientation->found);
    EXPECT_EQ(orientation->value, 6);
    EXPECT_TRUE(make->found);
    EXPECT_EQ(make->text, "Zeva Camera");
    EXPECT_FALSE(absent->found);
    EXPECT_EQ(list.find(0x010F), make);

    // The buffer form, and the refusals of both forms.
    exif_reader::tags again;
    auto* second = again.add<exif_reader::number_tag<unsigned short>>(0x0112);
    const unsigned long length = jpeg.size();
    EXPECT_EQ(exif_reader::read_exif(jpeg.data(), length, again), 0);
    EXPECT_EQ(second->value, 6);
    const unsigned char notJpeg[4] = {'B', 'M', 0, 0};
    const unsigned long four = 4;
    EXPECT_EQ(exif_reader::read_exif(notJpeg, four, again), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(exif_reader::read_exif(dir.File("absent.jpg").c_str(), again), ZEVA_E_MISSING_FILE);
}

TEST(CxxHost, GridFromItsHexForm) {
    TGrid grid;
    ASSERT_EQ(grid.LoadFromString("0002000A0014FFFF0005"), 1);
    ASSERT_EQ(grid.NodeCount(), 2);
    EXPECT_EQ(grid.Node(0).x, 10);
    EXPECT_EQ(grid.Node(0).y, 20);
    EXPECT_EQ(grid.Node(1).x, -1);
    EXPECT_EQ(grid.Node(1).y, 5);
    EXPECT_EQ(grid.LoadFromString("0002000A"), -1);  // too short

    // A copy by value into the face frame, and the grid helpers beside it.
    TGrid face;
    face.AddNode({100, 100});
    face.AddNode({140, 100});
    face.AddNode({120, 150});
    int left = 0, top = 0, right = 0, bottom = 0;
    EXPECT_EQ(CalculateFaceFramePositionNB(face, &left, &top, &right, &bottom, 640, 480), 0);
    EXPECT_NEAR(right - left, bottom - top, 1);  // a square
    EXPECT_LT(left, 100);
    EXPECT_GT(bottom, 150);
    int w = 0, h = 0;
    CalcGridSize(face, &w, &h);
    EXPECT_EQ(w, 40);
    EXPECT_EQ(h, 50);
    EXPECT_EQ(hex2int("FFFE"), -2);
    std::unique_ptr<char[]> hex(byte2hex(0xA7));
    EXPECT_STREQ(hex.get(), "A7");
    EXPECT_EQ(hex_codes[15], 'F');

    ZEVA_FeaturesI mean;
    GetAverageGrid(&mean);
    EXPECT_NE(mean[0].x, mean[1].x);  // two distinct eye centres
    TFacePosition position{};
    EXPECT_EQ(ZEVAI_DetectFacialFeaturesInRegion(nullptr, &position, &mean, 0), ZEVA_E_BAD_ARGUMENT);
}

TEST(CxxHost, InterpolatorWarpsAField) {
    const int w = 33, h = 25;
    TInterpolator field;
    field.AddCorners(w, h, 0, 0);
    field.Add(16, 12, 3, -2);  // the centre moves 3 right and 2 up the picture
    field.Calculate();
    ASSERT_EQ(field.weights.size(), 5u);
    EXPECT_NEAR(field.Value(1, {16, 12}), 3.0f, 1e-3);
    EXPECT_NEAR(field.Mapping(0, 16, 12), -2.0f, 1e-3);
    EXPECT_NEAR(field.Value(1, {0, 0}), 0.0f, 1e-3);

    float* xMap = nullptr;
    float* yMap = nullptr;
    field.PopFlow(&xMap, &yMap, w, h, false);
    std::unique_ptr<float[]> ownX(xMap), ownY(yMap);
    // Sample (8, 6) of the grid sits at column 16, buffer row 12 = picture row 12.
    EXPECT_NEAR(xMap[12 * w + 16], 3.0f, 1e-3);
    EXPECT_NEAR(yMap[12 * w + 16], 2.0f, 1e-3);  // up the picture is up the buffer
    for (int i = 0; i < w * h; ++i) ASSERT_TRUE(std::isfinite(xMap[i]) && std::isfinite(yMap[i]));

    // The solver alone: 2 x0 + x1 = 5, x0 + 3 x1 = 10 (row k holds variable k).
    TPic a;
    InitFloatPic(a, 2, 2);
    a.data[0][0] = 2, a.data[1][0] = 1, a.data[0][1] = 1, a.data[1][1] = 3;
    float b1[2] = {5, 10}, b2[2] = {10, 20}, x1[2] = {0, 0}, x2[2] = {0, 0};
    TPicLine X1{2, x1}, X2{2, x2};
    SolveMatrix(a, TPicLine{2, b1}, TPicLine{2, b2}, X1, X2);
    EXPECT_NEAR(x1[0], 1.0f, 1e-6);
    EXPECT_NEAR(x1[1], 3.0f, 1e-6);
    EXPECT_NEAR(x2[1], 6.0f, 1e-6);
    for (int r = 0; r < a.rows; ++r) delete[] a.data[r];
    delete[] a.data;
}

}  // namespace
