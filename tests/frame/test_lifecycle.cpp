#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "detection/detect_pass.h"
#include "detection/detection_warm_up.h"
#include "detection/detection_cnn_weights.h"
#include "detection/tensor_allocator.h"
#include "features/feature_model.h"
#include "frame/globals.h"
#include "frame/parameters.h"
#include "pool/page_memory.h"
#include "pool/page_store.h"
#include "pool/parallel_for.h"
#include "shared_data.h"
#include "zeva.h"

namespace {

TEST(Lifecycle, InitialiseTwiceStartsOnePool) {
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    mt_TaskRipper* pool = current_task_ripper();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    EXPECT_EQ(current_task_ripper(), pool);
    EXPECT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
    EXPECT_EQ(current_task_ripper(), nullptr);
}

// The detection storage ZEVA_Initialize makes ready in the background (the
// maps of a pass at the working size of the current InternalResizeWidth,
// kept by the page store) lives until ZEVA_Finalize, which also stops that
// work when it is still going; making it ready starts no pool threads.
TEST(Lifecycle, DetectionStorageFromInitialiseToFinalise) {
    {
        const page_store::IdleHold hold;  // kept however long the warm-up takes
        ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
        finish_detection_warm_up();
        if (!page_memory::kMallocOnly) {
            const std::vector<size_t> storage =
                detection_storage(default_layers, detection_working_size(get_paramInternalResizeWidth()));
            ASSERT_FALSE(storage.empty());
            EXPECT_GE(page_store::usage().kept, tensor_memory::store_bytes(storage.data(), storage.size()));
        }
    }
    EXPECT_EQ(current_task_ripper()->started_workers(), 0);
    ASSERT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
    EXPECT_EQ(page_store::usage().kept, 0u);
    for (int i = 0; i < 3; ++i) {  // stopped at once
        ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
        ASSERT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
        EXPECT_EQ(page_store::usage().kept, 0u);
    }
}

// 50 ms after ZEVA_Initialize, when no detection pass has begun, the
// start-up work also builds the facial-feature model (on its own threads,
// without the pool); a pass that begins first leaves the model to the
// first full detection, so that the two do not share the cores.
TEST(Lifecycle, StartUpBuildsTheFeatureModelUnlessAPassComesFirst) {
    if (FeatureModelBuilt()) GTEST_SKIP() << "the model is built already in this process";
    ZEVA_SKIP_WITHOUT_SHARED("testdata/group5.jpg");
    const std::string path = std::string(ZEVA_SHARED_DIR) + "/testdata/group5.jpg";
    TIppiImage image(TIM_RGB_8U);
    ASSERT_EQ(image.LoadFromJpegFile(const_cast<char*>(path.c_str()), 0), 0) << path;
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    EXPECT_FALSE(detect_at_working_size(image, default_layers, &defaultBoxes, 256).empty());
    // The pass's start decided it: every step left, the model's build
    // included, runs now (here, if no thread of the work has it under way).
    finish_detection_warm_up();
    EXPECT_FALSE(FeatureModelBuilt());
    ASSERT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);

    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    // The build runs at the lowest priority, which a busy machine starves
    // for as long as it likes: waited for without a limit of its own.
    while (!FeatureModelBuilt()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(current_task_ripper()->started_workers(), 0);
    ASSERT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
}

TEST(Lifecycle, FinaliseWithoutInitialiseAndTwice) {
    EXPECT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
    EXPECT_EQ(corvaneMutex_params, nullptr);
}

// Like every exported function, ZEVA_Finalize without ZEVA_Initialize gives
// back the pages kept unused for their time (2 s), and nothing else.
TEST(Lifecycle, FinaliseWithoutInitialiseGivesBackIdlePages) {
    page_store::release_kept();
    // What earlier tests of the process still hold (a thread's scratch).
    const size_t handedOutBefore = page_store::usage().handed_out;
    const page_store::Block held = page_store::take(size_t(1) << 20), idle = page_store::take(size_t(1) << 20);
    ASSERT_TRUE(held.p && idle.p);
    page_store::Clock::time_point given;
    {
        const page_store::IdleHold hold;  // not idle, whatever the time; a release of everything still takes it
        page_store::give(idle.p);
        given = page_store::Clock::now();
        EXPECT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
        EXPECT_EQ(page_store::usage().kept, idle.room) << "not idle yet";
    }
    while (page_store::Clock::now() - given < page_store::idle_release())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
    EXPECT_EQ(page_store::usage().kept, 0u);
    EXPECT_EQ(page_store::usage().handed_out, handedOutBefore + held.room);
    page_store::give(held.p);
}

TEST(Lifecycle, CallsOutsideTheInitialisedWindowFail) {
    int n = 0;
    EXPECT_EQ(ZEVA_GetNumThreads(&n), ZEVA_E_GENERAL);
    EXPECT_EQ(ZEVA_SetNumThreads(2), ZEVA_E_GENERAL);
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_GetNumThreads(&n), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_GetNumThreads(&n), ZEVA_E_GENERAL);
}

TEST(Lifecycle, ThreadRequestSurvivesShutdownButNewPoolIsFull) {
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetNumThreads(1), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    int n = 0;
    EXPECT_EQ(ZEVA_GetNumThreads(&n), ZEVA_SUCCESS);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(current_task_ripper()->maximum(), GET_CPU_CORES());
    ASSERT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
}

TEST(Lifecycle, VersionTextHasItsFixedFormEvenUninitialised) {
    const char* text = nullptr;
    ASSERT_EQ(ZEVA_GetVersionInfo(&text), ZEVA_SUCCESS);
    ASSERT_NE(text, nullptr);
    // "ZEVA: master, <40 hex>, NO_TAG;TENSORFLOW: HEAD, <40 hex>, v2.13.1"
    const std::string t = text;
    auto hex40 = [](const std::string& s) {
        return s.size() == 40 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    const std::string a = "ZEVA: master, ", b = ", NO_TAG;TENSORFLOW: HEAD, ", c = ", v2.13.1";
    ASSERT_EQ(t.size(), a.size() + 40 + b.size() + 40 + c.size()) << t;
    EXPECT_EQ(t.substr(0, a.size()), a);
    EXPECT_TRUE(hex40(t.substr(a.size(), 40))) << t;
    EXPECT_EQ(t.substr(a.size() + 40, b.size()), b);
    EXPECT_TRUE(hex40(t.substr(a.size() + 40 + b.size(), 40))) << t;
    EXPECT_EQ(t.substr(t.size() - c.size()), c);
    EXPECT_EQ(ZEVA_GetVersionInfo(nullptr), ZEVA_E_BAD_ARGUMENT);
}

TEST(Lifecycle, ConcurrentInitialiseAndFinaliseStayConsistent) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                if ((i + t) % 2) ZEVA_Initialize();
                else ZEVA_Finalize();
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    EXPECT_TRUE(zeva::library_initialized());
    EXPECT_NE(corvaneMutex_images, nullptr);
    EXPECT_NE(current_task_ripper(), nullptr);
    ASSERT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
    EXPECT_EQ(current_task_ripper(), nullptr);
    EXPECT_EQ(corvaneMutex_images, nullptr);
}

}  // namespace
