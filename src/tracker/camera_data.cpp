#include "tracker/camera_data.h"

#include "pool/never_destroyed.h"

namespace {
zeva::NeverDestroyed<const FrameMap> g_noFrame;
}  // namespace
const FrameMap& CameraData::dummy = g_noFrame.value;

void CameraData::clear() {
    auto_rwlocker lock(mtxHistory, auto_rwlocker::writer);
    currentFrame = &dummy;
    frames.clear();
    similarIDs.clear();
    framesFed = 0;
}

CameraData& CameraData::operator=(const CameraData& source) {
    if (this == &source) return *this;
    clear();
    // Built aside first, so an allocation failure leaves this camera empty
    // rather than half copied.
    std::list<FrameMap> copied;
    for (const FrameMap& frame : source.frames) copied.push_back(CopyFrameMap(frame));
    auto similar = source.similarIDs;

    auto_rwlocker lock(mtxHistory, auto_rwlocker::writer);
    frames.swap(copied);
    similarIDs.swap(similar);
    framesFed = source.framesFed;
    // Never left pointing into the source.
    currentFrame = frames.empty() ? &dummy : &frames.back();
    return *this;
}
