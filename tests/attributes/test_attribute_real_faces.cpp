// The built-in classifiers on the faces of a real photo.
#include <gtest/gtest.h>

#include <string>

#include "attributes/attribute_classifiers.h"
#include "library_test.h"
#include "shared_data.h"

namespace {

class AttributeRealFaces : public LibraryTest {};

TEST_F(AttributeRealFaces, ValuesAreProbabilitiesAndDifferBetweenFaces) {
    // All-zero tables give every face the same bias-only values, so the check that two faces
    // differ needs trained tables.
    if (!AttributeTablesTrained()) GTEST_SKIP() << "the library was built without trained attribute tables";
    // The photo comes from the shared test data, and the test is skipped when that file is absent.
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    const std::string photo = shared_data::Path("testdata/group5.jpg");
    ZEVA_ImageHandle image = 0;
    ASSERT_EQ(ZEVA_LoadImageFromFile(&image, photo.c_str()), ZEVA_SUCCESS);
    TFacePosition faces[8];
    int count = 0;
    // The last argument is the byte size of the eight-position array; the comparison needs at
    // least two faces.
    ASSERT_EQ(ZEVA_DetectMultipleFaces(image, &count, faces, sizeof faces), ZEVA_SUCCESS);
    ASSERT_GE(count, 2);
    float female[2], age[2];
    for (int i = 0; i < 2; ++i) {
        ZEVA_Features points;
        ASSERT_EQ(ZEVA_DetectFacialFeaturesInRegion(image, &faces[i], &points), ZEVA_SUCCESS);
        char text[512];
        // One request for three attributes; each value is then read back by name from the returned
        // text.
        ASSERT_EQ(ZEVA_DetectFacialAttributeUsingFeatures(image, &points, "Gender;Age;Expression", text, sizeof text),
                  ZEVA_SUCCESS);
        for (const char* name : {"Female", "Smile", "EyesOpen"}) {
            float v = -1;
            ASSERT_EQ(ZEVA_GetValueConfidence(text, name, &v), ZEVA_SUCCESS);
            EXPECT_GE(v, 0.f);
            EXPECT_LE(v, 1.f);
        }
        // Female and the average age are kept per face for the comparison after the loop.
        ZEVA_GetValueConfidence(text, "Female", &female[i]);
        ZEVA_GetValueConfidence(text, "Age", &age[i]);
        EXPECT_GT(age[i], 1.f);
        EXPECT_LT(age[i], 70.f);
    }
    // Trained tables see the face: two people do not get the same values.
    EXPECT_TRUE(female[0] != female[1] || age[0] != age[1]);
    ZEVA_FreeImage(image);
}

}  // namespace
