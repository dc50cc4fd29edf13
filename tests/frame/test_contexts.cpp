/*
 * Covers the per-context parameter table reached through ZEVA_CreateContext_ID,
 * ZEVA_FreeContext_ID and GetParamsByID. It checks identifier reuse, the defaults, ownership of
 * the user field, reset through ZEVA_Finalize and ZEVA_Initialize, the detection snapshot with its
 * fallbacks, and concurrent use. Identifier 0 names no context in the table, but the snapshot and
 * JPEG quality calls read it as the library-wide values. Library-wide values changed here are set
 * back so that later tests see the defaults.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "detection/detection_snapshot.h"
#include "frame/parameters.h"
#include "library_test.h"
#include "zeva.h"

namespace {

using Contexts = LibraryTest;

// Identifiers start at 1, and a freed one is handed out again before any new one. Freeing the
// highest, 3, shrinks Params to two entries, so the next context is 3 again. Zero, negatives,
// unknown and already-freed identifiers are rejected.
TEST_F(Contexts, IdentifiersAreReusedLowestFirstAndTheTableShrinks) {
    int a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(ZEVA_CreateContext_ID(&a), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_CreateContext_ID(&b), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_CreateContext_ID(&c), ZEVA_SUCCESS);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, 3);
    ASSERT_EQ(ZEVA_FreeContext_ID(2), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_CreateContext_ID(&d), ZEVA_SUCCESS);
    EXPECT_EQ(d, 2);
    ASSERT_EQ(ZEVA_FreeContext_ID(3), ZEVA_SUCCESS);
    EXPECT_EQ(Params.size(), 2u);
    ASSERT_EQ(ZEVA_CreateContext_ID(&d), ZEVA_SUCCESS);
    EXPECT_EQ(d, 3);

    EXPECT_EQ(ZEVA_FreeContext_ID(0), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_FreeContext_ID(-1), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_FreeContext_ID(9), ZEVA_E_BAD_ARGUMENT);
    ASSERT_EQ(ZEVA_FreeContext_ID(1), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_FreeContext_ID(1), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_CreateContext_ID(nullptr), ZEVA_E_BAD_ARGUMENT);
}

// A new context gets resize width 384, thresholds 4 and 5, JPEG quality 90, the "default" holder
// and no user field.
TEST_F(Contexts, NewContextHasTheDefaults) {
    int id = 0;
    ASSERT_EQ(ZEVA_CreateContext_ID(&id), ZEVA_SUCCESS);
    TParamsEntry* e = GetParamsByID(id);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->HandleArbitraryRotations && e->DetermineFaceRotationAngle && e->TrimOutOfScreenFaces &&
                e->TrimFacesWithUncertainFacialFeatures);
    EXPECT_EQ(e->InternalResizeWidth, 384);
    EXPECT_EQ(e->Threshold1, 4);
    EXPECT_EQ(e->Threshold2, 5);
    EXPECT_EQ(e->JpegQuality, 90);
    ASSERT_NE(e->holder, nullptr);
    EXPECT_EQ(e->holder->name, "default");
    EXPECT_EQ(e->userField, nullptr);
    EXPECT_EQ(GetParamsByID(0), nullptr);
    EXPECT_EQ(GetParamsByID(id + 1), nullptr);
}

// The context owns its field. Setting the same pointer again keeps it, while setting a different
// one releases the old one, so `first` is released once. A null field is rejected; freeing `id`
// releases `second`.
TEST_F(Contexts, UserFieldIsOwnedAndReplacedFieldsAreReleased) {
    int id = 0;
    ASSERT_EQ(ZEVA_CreateContext_ID(&id), ZEVA_SUCCESS);
    void* field = reinterpret_cast<void*>(1);
    ASSERT_EQ(ZEVA_GetContextUserField(id, &field), ZEVA_SUCCESS);
    EXPECT_EQ(field, nullptr);
    void* first = std::malloc(16);
    void* second = std::malloc(32);
    ASSERT_EQ(ZEVA_SetContextUserField(id, first), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetContextUserField(id, first), ZEVA_SUCCESS);  // the same pointer again is kept
    ASSERT_EQ(ZEVA_SetContextUserField(id, second), ZEVA_SUCCESS); // releases `first` (the leak checker sees it)
    ASSERT_EQ(ZEVA_GetContextUserField(id, &field), ZEVA_SUCCESS);
    EXPECT_EQ(field, second);
    EXPECT_EQ(ZEVA_SetContextUserField(id, nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_SetContextUserField(0, second), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_SetContextUserField(id + 1, second), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetContextUserField(id, nullptr), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_GetContextUserField(id + 1, &field), ZEVA_E_BAD_ARGUMENT);

    // A second context's field is released by ZEVA_Finalize.
    int other = 0;
    ASSERT_EQ(ZEVA_CreateContext_ID(&other), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetContextUserField(other, std::malloc(8)), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_FreeContext_ID(id), ZEVA_SUCCESS);
}

// Finalize drops every context, so identifiers restart at 1. Threshold2 is reset to 5, its
// default, because library-wide values outlive the restart.
TEST_F(Contexts, ShutdownFreesContextsAndIdentifiersRestartAtOne) {
    int id = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ZEVA_CreateContext_ID(&id), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_SetParameter_C("TrimOutOfScreenFaces", "false", 3), ZEVA_SUCCESS);
    set_paramThreshold2(7);
    ASSERT_EQ(ZEVA_Finalize(), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    EXPECT_EQ(GetParamsByID(3), nullptr);
    ASSERT_EQ(ZEVA_CreateContext_ID(&id), ZEVA_SUCCESS);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(get_paramThreshold2(), 7);  // library-wide values survive
    set_paramThreshold2(5);
}

// A snapshot copies the context's values. An identifier naming nothing falls back to width 128 and
// the default layers rather than the 384 of a new context. Identifier 0 gives the library-wide
// values.
TEST_F(Contexts, DetectionSnapshotAndJpegQuality) {
    int id = 0;
    ASSERT_EQ(ZEVA_CreateContext_ID(&id), ZEVA_SUCCESS);
    WithContext(id, [](TParamsEntry& e) {
        e.Threshold1 = 6;
        e.JpegQuality = 40;
    });
    DetectionSnapshot s = GetDetectionSnapshot(id);
    EXPECT_TRUE(s.contextFound);
    EXPECT_EQ(s.Threshold1, 6);
    EXPECT_EQ(s.InternalResizeWidth, 384);
    EXPECT_EQ(GetJpegQualityForContext(id), 40);
    set_JpegQuality(75);
    EXPECT_EQ(GetJpegQualityForContext(0), 75);
    EXPECT_EQ(GetJpegQualityForContext(id + 5), 90);  // names no context: the default, not the library-wide value
    set_JpegQuality(90);

    DetectionSnapshot fallback = GetDetectionSnapshot(-3);
    EXPECT_FALSE(fallback.contextFound);
    EXPECT_EQ(fallback.Threshold1, 4);
    EXPECT_EQ(fallback.InternalResizeWidth, 128);
    EXPECT_EQ(fallback.holder.layers, &default_layers);
    DetectionSnapshot global = GetDetectionSnapshot(0);
    EXPECT_EQ(global.InternalResizeWidth, get_paramInternalResizeWidth());
    EXPECT_EQ(global.holder.name, "default");
}

// Four threads each create, set, read and free 200 contexts. A failed ASSERT_EQ only leaves that
// thread's lambda.
TEST_F(Contexts, ConcurrentCreateFreeAndSetAreSafe) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                int id = 0;
                ASSERT_EQ(ZEVA_CreateContext_ID(&id), ZEVA_SUCCESS);
                EXPECT_EQ(ZEVA_SetParameter_C("TrimFacesWithUncertainFacialFeatures", "false", id), ZEVA_SUCCESS);
                EXPECT_EQ(ZEVA_SetParameter_C("FaceDetectionModel", "default", id), ZEVA_SUCCESS);
                EXPECT_FALSE(GetDetectionSnapshot(id).TrimFacesWithUncertainFacialFeatures);
                EXPECT_EQ(ZEVA_FreeContext_ID(id), ZEVA_SUCCESS);
            }
        });
    }
    for (auto& th : threads) th.join();
}

}  // namespace
