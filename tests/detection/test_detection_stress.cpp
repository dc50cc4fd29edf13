// Detections on the library-wide settings and on a context while other
// threads load detection models, change parameters and create and free
// contexts. Meant to be run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "library_test.h"
#include "shared_data.h"
#include "zeva.h"

namespace {

// Puts back the library-wide settings the test changes: model "default", detection parameters
// (true, true, 384), threshold level 5 and out-of-screen trim on. Later tests then start from the
// same state.
class DetectionStress : public LibraryTest {
protected:
    void TearDown() override {
        ZEVA_SetParameter("FaceDetectionModel", "default");
        ZEVA_SetFaceDetectionParameters(true, true, 384);
        ZEVA_SetFaceDetectionThreshold(5);
        ZEVA_SetParameter("TrimOutOfScreenFaces", "true");
        LibraryTest::TearDown();
    }
};

// Runs five threads against one image: two detect, and three load models, change parameters and
// create and free contexts at the same time. The only check is on status codes, so any code other
// than success or no face counts as a failure.
TEST_F(DetectionStress, DetectWhileModelsParametersAndContextsChange) {
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group-b.jpg");
    ZEVA_ImageHandle image = 0;
    ASSERT_EQ(ZEVA_LoadImageFromFile(&image, ZEVA_SHARED_DIR "/testdata/group-b.jpg"), ZEVA_SUCCESS);
    int k = 0;
    ASSERT_EQ(ZEVA_CreateContext_ID(&k), ZEVA_SUCCESS);
    // Context 0 and context k start from different settings (the first flag is true on one and
    // false on the other), so the two detecting threads take different paths.
    ASSERT_EQ(ZEVA_SetFaceDetectionParameters(true, true, 128), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetFaceDetectionParameters_C(false, true, 128, k), ZEVA_SUCCESS);

    // Counts the detecting threads still running. The other three loops stop once it reaches zero,
    // or at their own cap, so they only overlap detection.
    std::atomic<int> detectorsRunning{2};
    std::atomic<int> unexpected{0};
    auto detect = [&](int context) {
        for (int i = 0; i < 4; ++i) {
            TFacePosition faces[16];
            int count = 0;
            // sizeof faces is the buffer's length in bytes; the call takes bytes, not a face
            // count.
            const int s = ZEVA_DetectMultipleFaces_C(image, &count, faces, sizeof faces, context);
            if (s != ZEVA_SUCCESS && s != ZEVA_E_NO_FACE) ++unexpected;
            TFacePosition one;
            const int t = ZEVA_DetectFace_C(image, &one, context);
            if (t != ZEVA_SUCCESS && t != ZEVA_E_NO_FACE) ++unexpected;
        }
        --detectorsRunning;
    };
    const char* models[] = {ZEVA_BUILTIN_DETECTION_MODEL_FILE, "default", ZEVA_DETECTION_MODEL_FILE};
    // Cycles through the three model choices, setting each both library-wide and on context k.
    auto loadModels = [&] {
        for (int i = 0; detectorsRunning > 0 && i < 200; ++i) {
            const char* path = models[i % 3];
            if (ZEVA_SetParameter("FaceDetectionModel", path) != ZEVA_SUCCESS) ++unexpected;
            const int s = ZEVA_SetParameter_C("FaceDetectionModel", path, k);
            if (s != ZEVA_SUCCESS && s != ZEVA_E_BAD_ARGUMENT) ++unexpected;  // k may be gone for a moment
        }
    };
    auto changeParameters = [&] {
        // Thresholds cycle through levels 3 to 6 and working widths through 100, 114 and 128.
        // Yielding on every round lets the detecting threads interleave with the writes.
        for (int i = 0; detectorsRunning > 0 && i < 5000; ++i) {
            ZEVA_SetFaceDetectionThreshold(3 + i % 4);
            ZEVA_SetFaceDetectionThreshold_C(3 + i % 4, k);
            ZEVA_SetFaceDetectionParameters(i % 2 == 0, true, 100 + (i % 3) * 14);
            ZEVA_SetFaceDetectionParameters_C(i % 2 == 1, true, 100 + (i % 3) * 14, k);
            ZEVA_SetParameter_C("TrimOutOfScreenFaces", i % 2 ? "true" : "false", k);
            std::this_thread::yield();
        }
    };
    // Each round creates a context, configures it, detects on it and frees it, so context ids come
    // and go while the other threads use k.
    auto churnContexts = [&] {
        for (int i = 0; detectorsRunning > 0 && i < 50; ++i) {
            int other = 0;
            if (ZEVA_CreateContext_ID(&other) != ZEVA_SUCCESS) {
                ++unexpected;
                continue;
            }
            ZEVA_SetFaceDetectionParameters_C(true, true, 128, other);
            TFacePosition one;
            const int s = ZEVA_DetectFace_C(image, &one, other);
            if (s != ZEVA_SUCCESS && s != ZEVA_E_NO_FACE) ++unexpected;
            if (ZEVA_FreeContext_ID(other) != ZEVA_SUCCESS) ++unexpected;
        }
    };

    // One detector runs on context 0 and one on k, so both the library-wide settings and a
    // context's settings are read while being written.
    std::vector<std::thread> threads;
    threads.emplace_back(detect, 0);
    threads.emplace_back(detect, k);
    threads.emplace_back(loadModels);
    threads.emplace_back(changeParameters);
    threads.emplace_back(churnContexts);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(unexpected.load(), 0);

    // Freeing the context a detection names leaves it on the fallback set.
    ASSERT_EQ(ZEVA_FreeContext_ID(k), ZEVA_SUCCESS);
    // A detection that names freed context k must still return success or no face.
    TFacePosition one;
    const int s = ZEVA_DetectFace_C(image, &one, k);
    EXPECT_TRUE(s == ZEVA_SUCCESS || s == ZEVA_E_NO_FACE) << s;
    ZEVA_FreeImage(image);
}

}  // namespace
