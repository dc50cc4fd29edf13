// The liveness crop, detect_liveness over contexts, the "LivenessModel" and
// "ComputationDelegate" parameters with scrambled and plain model files,
// and the built-in model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "attributes/attribute_request.h"
#include "attributes/liveness_crop.h"
#include "attributes/liveness_models.h"
#include "attributes/passive_liveness.h"
#include "library_test.h"
#include "pool/parallel_for.h"
#include "tflite/tflite_test_util.h"

namespace {

// Eye centres: points 23, 24, 27, 37, 38 on one, 25, 26, 31, 41, 42 on the other.
void set_eyes(ZEVA_Features& f, int lx, int ly, int rx, int ry) {
    std::memset(f, 0, sizeof(ZEVA_Features));
    for (int p : {23, 24, 27, 37, 38}) f[p] = {lx, ly};
    for (int p : {25, 26, 31, 41, 42}) f[p] = {rx, ry};
}

ZEVA_ImageHandle uniform_image(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<unsigned char> px(size_t(w) * h * 3);
    for (size_t i = 0; i < px.size(); i += 3) px[i] = r, px[i + 1] = g, px[i + 2] = b;
    ZEVA_ImageHandle handle = 0;
    EXPECT_EQ(ZEVA_LoadImageFromBuffer(&handle, px.data(), w, h, w * 3, ZEVA_LAYOUT_RGB24), ZEVA_SUCCESS);
    return handle;
}

float small_score(float mean) {
    return 1.f / (1.f + std::exp(-(0.01f * mean + 0.02f * mean - 0.015f * mean + 0.1f)));
}

class Liveness : public LibraryTest {};

}  // namespace

TEST(LivenessCrop, BoxAroundTheEyes) {
    ZEVA_Features f;
    // Eyes 40 px apart at y 200: half side 1.5 * 2.5 * 40 = 150; centre x
    // 320, centre y 200 + 0.125 * (5 * 340 - 5 * 300) = 225.
    set_eyes(f, 300, 200, 340, 200);
    auto b = zeva::liveness_crop_box(f, 640, 480);
    EXPECT_EQ(b.x1, 170);
    EXPECT_EQ(b.x2, 470);
    EXPECT_EQ(b.y1, 75);
    EXPECT_EQ(b.y2, 375);
    // Near the left border: x1 clamps to 0, then the taller side shrinks
    // symmetrically to the width.
    set_eyes(f, 60, 200, 100, 200);
    b = zeva::liveness_crop_box(f, 640, 480);
    EXPECT_EQ(b.x1, 0);
    EXPECT_EQ(b.x2, 230);
    EXPECT_EQ(b.y2 - b.y1, 230);
    EXPECT_EQ(b.y1, 75 + (300 - 230) / 2);
    // A tilted pair: the centre moves by 0.125 * (right x sum - left x sum) in y.
    set_eyes(f, 300, 190, 340, 210);
    b = zeva::liveness_crop_box(f, 640, 480);
    EXPECT_EQ((b.y1 + b.y2) / 2, int(200 + 0.125 * 5 * 40));
}

TEST_F(Liveness, CropIs224SquareAndNeedsNoResizeWhenItFits) {
    const ZEVA_ImageHandle image = uniform_image(640, 480, 10, 20, 30);
    ZEVA_Features f;
    set_eyes(f, 300, 200, 340, 200);
    ZEVA_ImageHandle crop = 0;
    ASSERT_EQ(zeva::make_liveness_crop(image, f, crop), ZEVA_SUCCESS);
    int w = 0, h = 0;
    ZEVA_GetImageWidth(crop, &w);
    ZEVA_GetImageHeight(crop, &h);
    EXPECT_EQ(w, 224);
    EXPECT_EQ(h, 224);
    ZEVA_FreeImage(crop);
    // Half side 111 (eyes 29.6 apart) gives a 223 + 1 = 224 copy: taken as it is.
    set_eyes(f, 300, 200, 330, 200);  // 1.5 * 2.5 * 30 = 112 -> 225 wide, resized
    ASSERT_EQ(zeva::make_liveness_crop(image, f, crop), ZEVA_SUCCESS);
    ZEVA_GetImageWidth(crop, &w);
    EXPECT_EQ(w, 224);
    ZEVA_FreeImage(crop);
    ZEVA_FreeImage(image);
}

TEST_F(Liveness, ContextsZeroNegativeOwnAndFreed) {
    // The library-wide and a context model both switched to the small test model.
    const std::string small = tflite_test_model("liveness_small.zlm");
    ASSERT_EQ(ZEVA_SetParameter("LivenessModel", small.c_str()), ZEVA_SUCCESS);
    int id = 0;
    ASSERT_EQ(ZEVA_CreateContext_ID(&id), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetParameter_C("LivenessModel", tflite_test_model("liveness_alt.zlm").c_str(), id), ZEVA_SUCCESS);

    const ZEVA_ImageHandle image = uniform_image(400, 300, 90, 90, 90);
    ZEVA_Features f;
    set_eyes(f, 190, 120, 210, 120);  // the box lies inside the picture
    float score = -1;
    ASSERT_EQ(detect_liveness(image, f, &score, 0), ZEVA_SUCCESS);
    EXPECT_NEAR(score, small_score(90), 1e-5);
    score = -1;
    ASSERT_EQ(detect_liveness(image, f, &score, -1), ZEVA_SUCCESS);
    EXPECT_NEAR(score, small_score(90), 1e-5);
    score = -1;
    ASSERT_EQ(detect_liveness(image, f, &score, id), ZEVA_SUCCESS);
    EXPECT_NEAR(score, 1.f / (1.f + std::exp(-(-0.005f * 90 - 0.3f))), 1e-5);

    ASSERT_EQ(ZEVA_FreeContext_ID(id), ZEVA_SUCCESS);
    score = -1;
    EXPECT_EQ(detect_liveness(image, f, &score, id), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(score, -1);
    EXPECT_EQ(detect_liveness(image, f, &score, 55), ZEVA_E_BAD_ARGUMENT);
    // An image handle that names no image.
    EXPECT_EQ(detect_liveness(9999, f, &score, 0), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(score, -1);
    ZEVA_FreeImage(image);
}

TEST_F(Liveness, ScrambledAndPlainModelFiles) {
    // Model files are expected in the scrambled form: the plain form of a
    // valid model does not build, and the previous model stays.
    EXPECT_EQ(ZEVA_SetParameter("LivenessModel", tflite_test_model("liveness_small.zlm").c_str()), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_SetParameter("LivenessModel", tflite_test_model("liveness_alt.tflite").c_str()), ZEVA_E_MODEL);
    // A scrambled file whose length is not a whole number of words.
    EXPECT_EQ(ZEVA_SetParameter("LivenessModel", tflite_test_model("liveness_odd_length.zlm").c_str()), ZEVA_SUCCESS);
    // A refused model file: ZEVA_E_MODEL, and the previous model still answers.
    EXPECT_EQ(ZEVA_SetParameter("LivenessModel", tflite_test_model("refuse/custom_op.zlm").c_str()), ZEVA_E_MODEL);
    const ZEVA_ImageHandle image = uniform_image(300, 300, 40, 40, 40);
    ZEVA_Features f;
    set_eyes(f, 140, 140, 160, 140);
    float score = 0;
    ASSERT_EQ(detect_liveness(image, f, &score, 0), ZEVA_SUCCESS);
    EXPECT_NEAR(score, small_score(40), 1e-5);
    // A path that opens nothing.
    EXPECT_EQ(ZEVA_SetParameter("LivenessModel", "/nonexistent/liveness.zlm"), ZEVA_E_BAD_ARGUMENT);
    // Back to the built-in model; parameter texts reach the same setters.
    int position = -1;
    EXPECT_EQ(ZEVA_SetParameters("LivenessModel=default;ComputationDelegate=none", &position), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_SetParameters("ComputationDelegate=gpu", &position), ZEVA_E_MODEL);
    ASSERT_EQ(detect_liveness(image, f, &score, 0), ZEVA_SUCCESS);
    ZEVA_FreeImage(image);
}

TEST_F(Liveness, BuiltInModelBuildsAndRunsTheSameOnBothDelegates) {
    PassiveLivenessModel* model = zeva::LibraryLivenessModel();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->error(), ZEVA_SUCCESS);
    EXPECT_EQ(model->current_delegate(), TFLiteModel::cpu);
    TIppiImage img(TIM_RGB_8U);
    ASSERT_TRUE(img.AllocNew(224, 224));
    for (int y = 0; y < 224; ++y)
        for (int x = 0; x < 224; ++x) {
            uint8_t* p = img.PictureRow(y) + x * 3;
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t((x + y) / 2);
        }
    const float cpu = model->run(img);
    ASSERT_EQ(model->error(), ZEVA_SUCCESS);
    model->set_delegate(TFLiteModel::none);
    const float none = model->run(img);
    EXPECT_NEAR(cpu, none, 1e-5 * std::max(1.f, std::fabs(none)));
    EXPECT_GE(none, 0.f);
    EXPECT_LE(none, 1.f);
}

// The faces of a tracker frame share one model: runs from the pool's
// threads at once take turns on it, each gets the score it gets alone
// (its layers run in bands on the pool, with the same results) and the
// status of its own run.
TEST_F(Liveness, RunsFromManyThreadsAtOnceGiveTheirOwnScoresAndStatus) {
    PassiveLivenessModel* model = zeva::LibraryLivenessModel();
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(ZEVA_SetNumThreads(4), ZEVA_SUCCESS);
    constexpr int kRuns = 8;
    std::vector<std::unique_ptr<TIppiImage>> images;
    for (int k = 0; k < kRuns; ++k) {
        const int side = k == 5 ? 223 : 224;  // one refused run among them
        images.emplace_back(new TIppiImage(TIM_RGB_8U));
        ASSERT_TRUE(images.back()->AllocNew(side, side));
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side * 3; ++x) images.back()->PictureRow(y)[x] = uint8_t((x * (k + 3) + y * 7) & 255);
    }
    std::vector<float> alone(kRuns);
    std::vector<int> aloneStatus(kRuns);
    for (int k = 0; k < kRuns; ++k) alone[size_t(k)] = model->run(*images[size_t(k)], aloneStatus[size_t(k)]);
    EXPECT_EQ(aloneStatus[5], ZEVA_E_BAD_ARGUMENT);

    std::vector<float> together(kRuns, -1.f);
    std::vector<int> status(kRuns, 1);
    struct _TaskRunner_ : mt_Task {
        PassiveLivenessModel& model;
        std::vector<std::unique_ptr<TIppiImage>>& images;
        std::vector<float>& scores;
        std::vector<int>& status;
        _TaskRunner_(PassiveLivenessModel& m, std::vector<std::unique_ptr<TIppiImage>>& i, std::vector<float>& s,
                     std::vector<int>& st)
            : model(m), images(i), scores(s), status(st) {}
        void run(int k) override { scores[size_t(k)] = model.run(*images[size_t(k)], status[size_t(k)]); }
    } runner(*model, images, together, status);
    for (int repeat = 0; repeat < 5; ++repeat) {
        runner.execute(0, kRuns);
        for (int k = 0; k < kRuns; ++k) {
            EXPECT_EQ(together[size_t(k)], alone[size_t(k)]) << k;
            EXPECT_EQ(status[size_t(k)], aloneStatus[size_t(k)]) << k;
        }
    }
}

// The library-wide model is built at its first use, dropped at shut-down,
// and built afresh (delegate "cpu") at the first use after a restart.
TEST_F(Liveness, InitialisationRebuildsTheLibraryModel) {
    ASSERT_NE(zeva::LibraryLivenessModel(), nullptr);
    EXPECT_EQ(zeva::SetLivenessDelegate(zeva::LibraryLivenessModel(), TFLiteModel::none), ZEVA_SUCCESS);
    ZEVA_Finalize();
    EXPECT_EQ(PassiveLivenessModel::default_model, nullptr);
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    EXPECT_EQ(PassiveLivenessModel::default_model, nullptr);  // not built at start-up
    ASSERT_NE(zeva::LibraryLivenessModel(), nullptr);
    EXPECT_EQ(zeva::LibraryLivenessModel()->current_delegate(), TFLiteModel::cpu);
}

// The built-in network gives the scores its training tool printed at
// export for three fixed pictures (tools/models/liveness/train.py's probe_images):
// the export path (layouts, padding, folded batch norm and input scaling)
// and the runner agree with the trained network.
TEST_F(Liveness, BuiltInModelGivesTheScoresOfItsExport) {
    PassiveLivenessModel* model = zeva::LibraryLivenessModel();
    ASSERT_NE(model, nullptr);
    struct Probe {
        const char* name;
        float score;
    } probes[] = {{"grey", 0.988468f}, {"ramp", 0.033051f}, {"checker", 0.000128f}};
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.name);
        TIppiImage img(TIM_RGB_8U);
        ASSERT_TRUE(img.AllocNew(224, 224));
        for (int y = 0; y < 224; ++y)
            for (int x = 0; x < 224; ++x) {
                uint8_t* p = img.PictureRow(y) + x * 3;
                const std::string n = probe.name;
                if (n == "grey") p[0] = p[1] = p[2] = 128;
                else if (n == "ramp") p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t((x + y) / 2);
                else p[0] = p[1] = p[2] = uint8_t(((x / 7 + y / 5) % 2) * 200 + 20);
            }
        EXPECT_NEAR(model->run(img), probe.score, 2e-6);
    }
}

// Live faces of real photos, through the whole attribute request (detection,
// feature points, crop, network), score live: catches a crop, channel order
// or export that no longer matches what the network learnt from.
TEST_F(Liveness, LiveFacesOfRealPhotosScoreLive) {
    struct Photo {
        std::string path;
        bool shared;
    } photos[] = {{ZEVA_SOURCE_DIR "/examples/astronaut.png", false},
                  {ZEVA_SHARED_DIR "/testdata/group5.jpg", true}};
    for (const Photo& photo : photos) {
        SCOPED_TRACE(photo.path);
        ZEVA_ImageHandle image = 0;
        if (ZEVA_LoadImageFromFile(&image, photo.path.c_str()) != ZEVA_SUCCESS) {
            ASSERT_TRUE(photo.shared) << "the photo is part of the project";
            std::printf("skipped %s: ../shared is not here\n", photo.path.c_str());
            continue;
        }
        std::vector<TFacePosition> faces(16);
        int count = 0;
        ASSERT_EQ(ZEVA_DetectMultipleFaces(image, &count, faces.data(), int(faces.size() * sizeof(TFacePosition))),
                  ZEVA_SUCCESS);
        EXPECT_GE(count, 1);
        for (int i = 0; i < count; ++i) {
            ZEVA_Features points;
            ASSERT_EQ(ZEVA_DetectFacialFeaturesInRegion(image, &faces[size_t(i)], &points), ZEVA_SUCCESS);
            char text[64] = {};
            ASSERT_EQ(ZEVA_DetectFacialAttributeUsingFeatures(image, &points, "Liveness", text, sizeof text),
                      ZEVA_SUCCESS);
            ASSERT_EQ(std::strncmp(text, "Liveness=", 9), 0) << text;
            EXPECT_GE(std::strtof(text + 9, nullptr), 0.5f) << "face " << i;
        }
        ZEVA_FreeImage(image);
    }
}

// A network whose score is not a finite number has failed: the model's
// status, and no value in the attribute text.
TEST_F(Liveness, NonFiniteScoreIsTheModelsFailure) {
    const ZEVA_ImageHandle image = uniform_image(400, 300, 90, 90, 90);
    ZEVA_Features f;
    set_eyes(f, 190, 120, 210, 120);
    for (const char* model : {"liveness_nan.zlm", "liveness_infinite.zlm"}) {
        SCOPED_TRACE(model);
        ASSERT_EQ(ZEVA_SetParameter("LivenessModel", tflite_test_model(model).c_str()), ZEVA_SUCCESS);
        float score = -1;
        EXPECT_EQ(detect_liveness(image, f, &score, 0), ZEVA_E_MODEL);
        std::string text;
        EXPECT_EQ(zeva::WriteAttributeText(image, f, {"Liveness"}, zeva::FaceCodes{}, 0, text), ZEVA_E_MODEL);
        EXPECT_EQ(text.find("Liveness="), std::string::npos) << text;
    }
    ZEVA_FreeImage(image);
}
