// The C++ convenience class: ownership of its handle, copies, the in-place
// mirrors, and detection through it on a real photo.
#include <cstring>
#include <stdexcept>
#include <string>

#include "features/feature_model.h"
#include "library_test.h"
#include "shared_data.h"
#include "zeva.h"

namespace {

class CImageTest : public LibraryTest {};

const std::string kGroup = std::string(ZEVA_SHARED_DIR) + "/testdata/group5.jpg";

bool HandleValid(int handle) {
    int w = 0;
    return ZEVA_GetImageWidth(ZEVA_ImageHandle(handle), &w) == ZEVA_SUCCESS;
}

TEST_F(CImageTest, OwnsItsHandle) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    int adoptedHandle = -1;
    {
        CImage empty;
        EXPECT_TRUE(HandleValid(empty.Handle));
        EXPECT_EQ(empty.Width, 0);
        EXPECT_EQ(empty.Height, 0);

        ZEVA_ImageHandle h = 0;
        ASSERT_EQ(ZEVA_LoadImageFromFile(&h, kGroup.c_str()), ZEVA_SUCCESS);
        CImage adopted{int(h)};
        adoptedHandle = adopted.Handle;
        EXPECT_EQ(adopted.Width, 1024);
        EXPECT_EQ(adopted.Height, 1388);
    }
    EXPECT_FALSE(HandleValid(adoptedHandle));  // the destructor freed the adopted handle

    CImage missing(std::string("/nonexistent/picture.jpg"));
    EXPECT_EQ(missing.Handle, -1);
    EXPECT_EQ(missing.Width, 0);
}

TEST_F(CImageTest, CopiesAreIndependentAndMirrorsChangeTheObject) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    CImage photo(kGroup);
    ASSERT_EQ(photo.Width, 1024);
    int copyHandle = -1;
    {
        CImage copy(photo);
        copyHandle = copy.Handle;
        EXPECT_NE(copy.Handle, photo.Handle);
        EXPECT_EQ(copy.Width, photo.Width);
    }
    EXPECT_FALSE(HandleValid(copyHandle));
    EXPECT_TRUE(HandleValid(photo.Handle));  // freeing the copy left the original

    CImage small = photo.Resize(0.25);
    EXPECT_EQ(small.Width, 255);  // floor(1024 x (0.25 - 2e-16))
    CImage before = small.Copy();
    CImage mirrored = small.MirrorHorizontal();
    // Both the object and the returned copy are mirrored: the returned
    // copy equals the object, and mirroring once more restores the original.
    CImage back = small.MirrorHorizontal();
    std::vector<unsigned char> a(size_t(small.Width) * small.Height * 3), b(a.size());
    ZEVA_SaveImageToBuffer(ZEVA_ImageHandle(before.Handle), a.data(), ZEVA_LAYOUT_RGB24);
    ZEVA_SaveImageToBuffer(ZEVA_ImageHandle(small.Handle), b.data(), ZEVA_LAYOUT_RGB24);
    EXPECT_EQ(a, b);
    ZEVA_SaveImageToBuffer(ZEVA_ImageHandle(mirrored.Handle), b.data(), ZEVA_LAYOUT_RGB24);
    EXPECT_NE(a, b);

    CImage rect = photo.CopyRect(10, 20, 109, 69);
    EXPECT_EQ(rect.Width, 100);
    EXPECT_EQ(rect.Height, 50);
    CImage turned = photo.Rotate90(1);
    EXPECT_EQ(turned.Width, 1388);
}

TEST_F(CImageTest, DetectsThroughTheInterface) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    // Faces whose points stay uncertain are trimmed: without a feature model
    // every face would be.
    EnsureFeatureModel();
    if (WA.stages.empty()) GTEST_SKIP() << "the library was built without a facial-feature model";
    CImage photo(kGroup);
    const std::vector<TFacePosition> faces = photo.DetectMultipleFaces();
    EXPECT_GE(faces.size(), 5u);
    const TFacePosition first = photo.DetectFace();
    EXPECT_GT(first.width, 0);
    EXPECT_EQ(photo.DetectFacialFeaturesInRegion(faces[0]).size(), 70u);
    EXPECT_EQ(photo.DetectEyes().size(), 2u);

    // Templates through the class equal those of the flat interface.
    const ZEVA_FaceTemplate2 byClass = photo.GetFaceTemplateInRegion(faces[0]);
    ZEVA_FaceTemplate2 direct{};
    if (ZEVA_GetFaceTemplateInRegion(ZEVA_ImageHandle(photo.Handle), &faces[0], &direct) == ZEVA_SUCCESS) {
        EXPECT_EQ(std::memcmp(&byClass, &direct, sizeof direct), 0);
        float similarity = 0;
        const ZEVA_FaceTemplate2 first = photo.GetFaceTemplate();
        EXPECT_EQ(ZEVA_MatchFaces(&first, &byClass, &similarity), ZEVA_SUCCESS);
        const std::vector<TPoint> eyes = photo.DetectEyesInRegion(faces[0]);
        const ZEVA_FaceTemplate2 byEyes = photo.GetFaceTemplateUsingEyes(eyes);
        EXPECT_EQ(std::memcmp(byEyes.magic, "zeva", 4), 0);
    }
    EXPECT_THROW(photo.GetFaceTemplateUsingEyes({}), std::out_of_range);

    CImage blank;  // no face in an empty image: a zero position
    const TFacePosition none = blank.DetectFace();
    EXPECT_EQ(none.width, 0);
    EXPECT_TRUE(blank.DetectMultipleFaces().empty());
}

}  // namespace
