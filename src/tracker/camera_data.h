// Per-camera state of a tracker: its stored frames and the identities seen
// similar in its current frame.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>

#include "frame/locks.h"
#include "tracker/face_struct.h"

class CameraData {
public:
    CameraData() = default;
    CameraData(const CameraData&) = delete;

    // A feed of this camera holds it as writer: one feed at a time.
    mt_rwmutex mtxFeed;
    // Guards the four members below.
    mt_rwmutex mtxHistory;
    // The newest stored frame; `dummy` while there is none.
    const FrameMap* currentFrame = &dummy;
    // For each identity of the current frame, the identities found similar.
    std::map<int64_t, std::set<int64_t>> similarIDs;
    // Stored frames, oldest first; the newest is *currentFrame.
    std::list<FrameMap> frames;
    int64_t framesFed = 0;

    // Empties the history under mtxHistory as writer (not mtxFeed).
    void clear();

    // Becomes a deep copy of source's history. The caller keeps source's
    // history from changing; this camera's locks are left alone.
    CameraData& operator=(const CameraData& source);

    // The empty frame every camera without history points at.
    static const FrameMap& dummy;
};
