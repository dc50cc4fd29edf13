// Helpers of the tracker tests: a fixture that frees every tracker, direct
// access to a tracker's state, records with recognisable contents and a
// stand-in feed that takes the locks a feed takes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "library_test.h"
#include "tracker/tracker.h"
#include "tracker/tracker_table.h"
#include "zeva.h"

class TrackerTest : public LibraryTest {
protected:
    void TearDown() override {
        ZEVA_InitFeeder();
        LibraryTest::TearDown();
    }
    ZEVA_TrackerHandle create() {
        ZEVA_TrackerHandle h = 0;
        EXPECT_EQ(ZEVA_CreateTracker(&h), ZEVA_SUCCESS);
        return h;
    }
};

// The tracker of a handle; the test keeps it alive.
inline TTracker& tracker_of(ZEVA_TrackerHandle h) {
    TrackerHold hold(h);
    if (!hold) throw std::runtime_error("no tracker");
    return *hold.get();
}

inline std::string parameter(ZEVA_TrackerHandle h, const char* name) {
    char text[4096] = {};
    const int status = ZEVA_GetTrackerParameter(h, name, text, sizeof text);
    return status == ZEVA_SUCCESS ? std::string(text) : "<" + std::to_string(status) + ">";
}

// A memory record whose bytes follow from `seed`.
inline FaceStruct make_record(int64_t id, int64_t faceID, bool withImage, int seed) {
    FaceStruct face = MakeEmptyFaceStruct();
    face.ID = id;
    face.faceID = faceID;
    face.frameNumber = seed * 3;
    face.trackID = seed;
    std::memcpy(face.info.faceTemplate.magic, "zeva", 4);
    face.info.faceTemplate.version = 3;
    face.info.faceTemplate.size = 1040;
    face.info.faceTemplate.norm = 1.5f + seed;
    for (int i = 0; i < 256; ++i) face.info.faceTemplate.descriptor[i] = float((i * 7 + seed) % 31) / 31.0f;
    face.info.templateValid = 1;
    if (withImage) {
        face.info.hasFaceImage = 1;
        for (int i = 0; i < 96 * 96; ++i) face.info.faceImage[i] = uint8_t(i * 13 + seed);
        for (int i = 0; i < 70; ++i) face.info.faceImageFeatures[i] = TPoint{i + seed, 2 * i - seed};
    }
    return face;
}

// Fills a tracker's memory with records, names, merges, reassignments,
// attribute means and counters, as feeds and naming would leave them.
inline void populate(TTracker& t, int records = 4) {
    auto_rwlocker mem(t.mtxMemory, auto_rwlocker::writer);
    for (int i = 0; i < records; ++i) t.memory.push_back(make_record(1 + i % 3, i, i % 2 == 0, i));
    t.names[1] = "Ann";
    t.names[3] = "";
    t.names[-7] = "negative";
    t.idReassignment[12] = 3;
    t.idReassignment[15] = 3;
    t.pendingMerges["Bob"] = {4, 9, 2};
    t.pendingMerges["Zed"] = {};
    t.attributeInfo[1] = AttributeInfo{5, 2.25f};
    t.attributeInfo[2] = AttributeInfo{1, 0.5f};
    t.lockedIDs = {1};
    auto_rwlocker counters(t.mtxCounters, auto_rwlocker::writer);
    t.idCounter = 15;
    t.frameCounter = 77;
    t.faceCounter = records;
    t.trackCounter = 9;
}

// A stand-in for a frame feed: looks the tracker up and takes the locks a
// feed takes, in a feed's order, storing one frame with one face in
// `camera` and learning one template.
inline int stand_in_feed(ZEVA_TrackerHandle h, int64_t camera) {
    TrackerHold hold(h);
    if (!hold) return ZEVA_E_BAD_ARGUMENT;
    TTracker& t = *hold.get();
    auto_rwlocker feed(t.mtxFeed, auto_rwlocker::reader);
    CameraData* cam = nullptr;
    {
        auto_rwlocker cams(t.mtxCameras, auto_rwlocker::writer);
        auto& slot = t.cameras[camera];
        if (!slot) slot = std::make_unique<CameraData>();
        cam = slot.get();
    }
    auto_rwlocker cameraFeed(cam->mtxFeed, auto_rwlocker::writer);
    int64_t frame = 0, face = 0, track = 0;
    {
        auto_rwlocker counters(t.mtxCounters, auto_rwlocker::writer);
        frame = t.frameCounter++;
        face = t.faceCounter++;
        track = ++t.trackCounter;
    }
    (void)t.params.get<float>("Threshold");
    {
        auto_rwlocker history(cam->mtxHistory, auto_rwlocker::writer);
        FrameMap stored;
        auto record = std::make_unique<FaceStruct>(make_record(-1, face, false, int(frame % 100)));
        record->frameNumber = frame;
        stored.emplace(track, std::move(record));
        cam->frames.push_back(std::move(stored));
        cam->currentFrame = &cam->frames.back();
        ++cam->framesFed;
    }
    {
        auto_rwlocker mem(t.mtxMemory, auto_rwlocker::writer);
        t.memory.push_back(make_record(1, face, false, int(frame % 100)));
    }
    return ZEVA_SUCCESS;
}
