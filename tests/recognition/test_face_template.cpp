// Exported template functions: argument rules, detector statuses that leave
// the record untouched, the crop handle and points copy, and templates on a
// real photo when the network's weights are built in.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "image/image_fixtures.h"
#include "library_test.h"
#include "recognition/recognition_weights.h"
#include "shared_data.h"
#include "zeva.h"

namespace {

class FaceTemplates : public LibraryTest {
protected:
    // Load and Pattern report failures with EXPECT, so a failed load returns handle 0 and the test
    // goes on.
    ZEVA_ImageHandle Load(const std::string& name) {
        ZEVA_ImageHandle h = 0;
        EXPECT_EQ(ZEVA_LoadImageFromFile(&h, (std::string(ZEVA_SHARED_DIR) + "/testdata/" + name).c_str()),
                  ZEVA_SUCCESS);
        return h;
    }
    ZEVA_ImageHandle Pattern(int w, int h) {
        // The pattern buffer is packed RGB with a row stride of w * 3 bytes.
        const std::vector<uint8_t> px = fixtures::Pattern(w, h, 3);
        ZEVA_ImageHandle handle = 0;
        EXPECT_EQ(ZEVA_LoadImageFromBuffer(&handle, px.data(), w, h, w * 3, ZEVA_LAYOUT_RGB24), ZEVA_SUCCESS);
        return handle;
    }
};

ZEVA_FaceTemplate2 Marked() {
    ZEVA_FaceTemplate2 t;
    // Every byte is set to 0x5A, so any write to the record, padding included, makes Untouched
    // fail.
    std::memset(&t, 0x5A, sizeof t);
    return t;
}

bool Untouched(const ZEVA_FaceTemplate2& t) {
    const ZEVA_FaceTemplate2 m = Marked();
    // The byte-wise comparison catches writes to any field or padding byte.
    return std::memcmp(&t, &m, sizeof t) == 0;
}

// The template, the crop handle and the points copy are written one after
// the other: outputs that overlap would overwrite each other, so such calls
// are refused and write nothing. A points copy over the input points holds
// the same points and is fine.
TEST_F(FaceTemplates, OverlappingOutputsAreRefused) {
    const ZEVA_ImageHandle photo = Pattern(64, 64);
    ZEVA_Features points{};
    points[0] = {20, 30}, points[1] = {44, 30};
    // The union places all three outputs at one address, and inside points 100 bytes into it, so
    // each case makes two of the outputs share memory.
    union {
        ZEVA_FaceTemplate2 t;
        ZEVA_Features copy;
        ZEVA_ImageHandle handle;
    } block;
    ZEVA_FaceTemplate2 t = Marked();
    ZEVA_ImageHandle crop = 0;
    auto* inside = reinterpret_cast<unsigned char*>(&block) + 100;
    const struct {
        const char* what;
        ZEVA_FaceTemplate2* result;
        ZEVA_ImageHandle* crop;
        ZEVA_Features* copy;
    } cases[] = {
        {"points copy over the template", &block.t, nullptr, &block.copy},
        {"crop handle inside the template", &block.t, reinterpret_cast<ZEVA_ImageHandle*>(inside), nullptr},
        {"crop handle inside the points copy", &t, reinterpret_cast<ZEVA_ImageHandle*>(inside),
         reinterpret_cast<ZEVA_Features*>(&block)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The block is reset before each case so that Untouched checks that call alone.
        block.t = Marked();
        EXPECT_EQ(ZEVA_GetFaceTemplateUsingFeatures_GetCropped(photo, &points, c.result, c.crop, c.copy),
                  ZEVA_E_BAD_ARGUMENT);
        EXPECT_TRUE(Untouched(block.t));
    }
    ZEVA_Features same;
    std::memcpy(same, points, sizeof same);
    // The same array serves as both input points and copy. Without built-in weights the call stops
    // with ZEVA_E_MODEL, and the copy must still hold the points.
    const int status = ZEVA_GetFaceTemplateUsingFeatures_GetCropped(photo, &same, &t, &crop, &same);
    EXPECT_EQ(status, recognition_weights_available() ? ZEVA_SUCCESS : ZEVA_E_MODEL);
    EXPECT_EQ(std::memcmp(same, points, sizeof same), 0);
    // The crop handle is freed only when the call produced one.
    if (status == ZEVA_SUCCESS) ZEVA_FreeImage(crop);
}

TEST_F(FaceTemplates, ArgumentsAndDetectorStatuses) {
    ZEVA_ImageHandle empty = 0;
    ASSERT_EQ(ZEVA_CreateEmptyImage(&empty), ZEVA_SUCCESS);
    const ZEVA_ImageHandle freed = Pattern(40, 40);  // freed handles are reused: make none until the checks ran
    ASSERT_EQ(ZEVA_FreeImage(freed), ZEVA_SUCCESS);
    ZEVA_Features points{};
    points[0] = {10, 10}, points[1] = {30, 10};
    const TPoint eyes[2] = {{10, 10}, {30, 10}};
    const TFacePosition face{20, 20, 20, 0, 0.0};
    ZEVA_FaceTemplate2 t = Marked();
    // A freed handle, or an image without pixels, in every form.
    for (ZEVA_ImageHandle h : {freed, empty}) {
        // ZEVA_GetFaceTemplate is checked only with the freed handle, not with the empty image.
        if (h == freed) {
            EXPECT_EQ(ZEVA_GetFaceTemplate(h, &t), ZEVA_E_BAD_ARGUMENT);
        }
        EXPECT_EQ(ZEVA_GetFaceTemplateInRegion(h, &face, &t), ZEVA_E_BAD_ARGUMENT);
        EXPECT_EQ(ZEVA_GetFaceTemplateUsingFeatures(h, &points, &t), ZEVA_E_BAD_ARGUMENT);
        EXPECT_EQ(ZEVA_GetFaceTemplateUsingFeatures_GetCropped(h, &points, &t, nullptr, nullptr), ZEVA_E_BAD_ARGUMENT);
        EXPECT_EQ(ZEVA_GetFaceTemplateUsingEyes(h, eyes, &t), ZEVA_E_BAD_ARGUMENT);
    }
    // The photo is made only after the freed-handle checks, because freed handles are reused.
    const ZEVA_ImageHandle photo = Pattern(64, 64);
    EXPECT_EQ(ZEVA_GetFaceTemplate(photo, nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetFaceTemplateInRegion(photo, nullptr, &t), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetFaceTemplateUsingFeatures(photo, nullptr, &t), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetFaceTemplateUsingEyes(photo, nullptr, &t), ZEVA_E_BAD_ARGUMENT);
    EXPECT_TRUE(Untouched(t));

    // The detector's statuses leave the record as it was.
    EXPECT_EQ(ZEVA_GetFaceTemplate(Pattern(19, 100), &t), ZEVA_E_SMALL_IMAGE);
    EXPECT_EQ(ZEVA_GetFaceTemplate(photo, &t), ZEVA_E_NO_FACE);
    EXPECT_TRUE(Untouched(t));
}

TEST_F(FaceTemplates, HugePointsAreRefused) {
    const ZEVA_ImageHandle photo = Pattern(64, 64);
    // Eyes (and their contours) two billion pixels apart, the mouth between.
    ZEVA_Features points{};
    // Every point starts a billion pixels down, and then the eyes and their contours move two
    // billion apart. Both the features form and the eyes-only form, with eyes a million apart,
    // must refuse and write nothing.
    for (int i = 0; i < ZEVA_FEATURE_POINT_COUNT; ++i) points[i] = {0, 1000000000};
    for (int i : {0, 23, 24, 27, 28, 35, 36, 37, 38}) points[i] = {-1000000000, 0};
    for (int i : {1, 25, 26, 31, 32, 39, 40, 41, 42}) points[i] = {1000000000, 0};
    ZEVA_FaceTemplate2 t = Marked();
    EXPECT_EQ(ZEVA_GetFaceTemplateUsingFeatures(photo, &points, &t), ZEVA_E_BAD_ARGUMENT);
    const TPoint eyes[2] = {{0, 0}, {1000000, 0}};
    EXPECT_EQ(ZEVA_GetFaceTemplateUsingEyes(photo, eyes, &t), ZEVA_E_BAD_ARGUMENT);
    EXPECT_TRUE(Untouched(t));
}

TEST_F(FaceTemplates, TemplatesOfARealPhoto) {
    // The test skips when the shared photo is not present.
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    const ZEVA_ImageHandle photo = Load("group5.jpg");
    ZEVA_FaceTemplate2 t = Marked();
    // Without the network's weights, only the ZEVA_E_MODEL status is checked before the test
    // skips.
    if (!recognition_weights_available()) {
        ZEVA_Features points{};
        points[0] = {400, 300}, points[1] = {450, 300};
        EXPECT_EQ(ZEVA_GetFaceTemplateUsingFeatures(photo, &points, &t), ZEVA_E_MODEL);
        GTEST_SKIP() << "the library was built without the recognition network's weights";
    }
    TFacePosition faces[16];
    int count = 0;
    ASSERT_EQ(ZEVA_DetectMultipleFaces(photo, &count, faces, int(sizeof faces)), ZEVA_SUCCESS);
    ZEVA_Features points;
    ASSERT_EQ(ZEVA_DetectFacialFeaturesInRegion(photo, &faces[0], &points), ZEVA_SUCCESS);

    ZEVA_ImageHandle crop = 0;
    ZEVA_Features copy{};
    ASSERT_EQ(ZEVA_GetFaceTemplateUsingFeatures_GetCropped(photo, &points, &t, &crop, &copy), ZEVA_SUCCESS);
    // The template header carries "zeva", version 3 and size 1040, and the descriptor has unit
    // length to within 1e-4.
    EXPECT_EQ(std::memcmp(t.magic, "zeva", 4), 0);
    EXPECT_EQ(t.version, 3);
    EXPECT_EQ(t.size, 1040);
    double length = 0;
    for (float v : t.descriptor) length += double(v) * v;
    EXPECT_NEAR(std::sqrt(length), 1.0, 1e-4);
    EXPECT_EQ(std::memcmp(copy, points, sizeof copy), 0);  // picture coordinates, unchanged
    int w = 0, h = 0;
    ZEVA_GetImageWidth(crop, &w);
    // The crop handle holds the 96 x 96 picture the template was made from.
    ZEVA_GetImageHeight(crop, &h);
    EXPECT_EQ(w, 96);
    EXPECT_EQ(h, 96);

    // The same face through the other forms is the same person.
    ZEVA_FaceTemplate2 region, plain, byEyes;
    ASSERT_EQ(ZEVA_GetFaceTemplateInRegion(photo, &faces[0], &region), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_GetFaceTemplateUsingFeatures(photo, &points, &plain), ZEVA_SUCCESS);
    // points is passed as the eye pair, so only its first two entries, the eyes, are used.
    ASSERT_EQ(ZEVA_GetFaceTemplateUsingEyes(photo, points, &byEyes), ZEVA_SUCCESS);
    float same = 0, eyesSimilarity = 0;
    // The features form without a crop must give exactly the same template (score 1.0). The region
    // form must be near it, and the eyes-only crop must come within 0.9.
    ZEVA_MatchFaces(&t, &plain, &same);
    EXPECT_EQ(same, 1.0f);
    ZEVA_MatchFaces(&t, &region, &same);
    EXPECT_GT(same, 0.99f);
    ZEVA_MatchFaces(&t, &byEyes, &eyesSimilarity);
    EXPECT_GT(eyesSimilarity, 0.9f);
}

}  // namespace
