// The look-up every current-frame query makes: the tracker, the camera and
// a face of the camera's current frame, all held as readers.
#pragma once

#include "tracker/tracker.h"
#include "tracker/tracker_table.h"

// Runs body(tracker, camera data, face) with the tracker, its camera list and
// the camera's history held as readers. Statuses: ZEVA_E_BAD_ARGUMENT (no
// tracker), ZEVA_E_NO_SUCH_CAMERA, ZEVA_E_NO_SUCH_ID (no such face in the
// current frame); otherwise body's status.
template <class F>
int WithCurrentFace(ZEVA_TrackerHandle handle, int64_t camera, int64_t id, id_type kind, F&& body) {
    TrackerHold hold(handle);
    if (!hold) return ZEVA_E_BAD_ARGUMENT;
    TTracker& t = *hold.get();
    auto_rwlocker cameras(t.mtxCameras, auto_rwlocker::reader);
    auto found = t.cameras.find(camera);
    if (found == t.cameras.end() || !found->second) return ZEVA_E_NO_SUCH_CAMERA;
    CameraData& cam = *found->second;
    auto_rwlocker history(cam.mtxHistory, auto_rwlocker::reader);
    const FaceStruct* face = nullptr;
    if (kind == ID_IDENTITY) {
        for (const auto& entry : *cam.currentFrame)
            if (entry.second && entry.second->ID == id) {
                face = entry.second.get();
                break;
            }
    } else {
        auto entry = cam.currentFrame->find(id);
        if (entry != cam.currentFrame->end()) face = entry->second.get();
    }
    if (!face) return ZEVA_E_NO_SUCH_ID;
    return body(t, cam, *face);
}
