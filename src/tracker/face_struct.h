// The tracker's face record and the containers built from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "pool/page_memory.h"

#include "zeva.h"

// One face of a stored frame, or one template of the tracker memory: the
// public record followed by the tracker's own fields. Holds no pointers, so
// it is copied byte for byte.
struct FaceStruct {
    TFaceInfo info;
    int64_t ID;                 // identity ID; -1 while unknown
    int64_t trackID;            // sequence (track) ID
    int32_t x1, y1, x2, y2;     // face frame in frame pixels
    ZEVA_Features smoothedFeatures;
    int64_t framesFollowed;     // earlier frames in which the track was followed
    int64_t framesUnrecognized; // consecutive frames without an identity decision
    int64_t frameNumber;        // frame counter of the feed that produced the face
    int64_t faceID;             // face counter value taken for the face
};

static_assert(sizeof(FaceStruct) == 12400, "FaceStruct is TFaceInfo plus 624 bytes");
static_assert(offsetof(FaceStruct, ID) == 11776, "FaceStruct.ID follows TFaceInfo");
static_assert(offsetof(FaceStruct, x1) == 11792, "FaceStruct.x1 at 11792");
static_assert(offsetof(FaceStruct, smoothedFeatures) == 11808, "FaceStruct.smoothedFeatures at 11808");
static_assert(offsetof(FaceStruct, framesFollowed) == 12368, "FaceStruct.framesFollowed at 12368");
static_assert(offsetof(FaceStruct, faceID) == 12392, "FaceStruct.faceID at 12392");

// A record with every byte zero (padding included) and no identity.
FaceStruct MakeEmptyFaceStruct();

// The template memory of a tracker: records in the order they were learnt.
// A memory of a few thousand records is over a hundred megabytes: in the
// library's own pages, whole huge pages from 2 MiB on, which makes filling
// fresh memory (loading a memory image, copying a tracker) several times
// faster than with 4 KiB pages.
using FaceRecords = page_memory::Vector<FaceStruct>;

// The faces of one stored frame, by sequence ID.
using FrameMap = std::map<int64_t, std::unique_ptr<FaceStruct>>;

// Deep copy of a frame: a new record for every face.
FrameMap CopyFrameMap(const FrameMap& source);

// Running mean of the female value of one identity.
struct AttributeInfo {
    int32_t count = 0;
    float sum = 0.0f;
};
static_assert(sizeof(AttributeInfo) == 8, "AttributeInfo is stored as 8 bytes");

// Adds `count` values summing to `sum` to a running mean. A count that would
// pass INT32_MAX stays there, the sum scaled with it, so the mean goes on
// (the older values weigh a little less) instead of the count wrapping.
inline void AddToAttributeMean(AttributeInfo& info, int64_t count, float sum) {
    const int64_t total = int64_t(info.count) + count;
    const float newSum = info.sum + sum;
    if (total > INT32_MAX) {
        info.sum = float(double(newSum) * (double(INT32_MAX) / double(total)));
        info.count = INT32_MAX;
    } else {
        info.sum = newSum;
        info.count = int32_t(total);
    }
}

// The identifier a feed reports and a lookup by face uses.
enum id_type { ID_IDENTITY = 0, ID_SEQUENCE = 1 };
