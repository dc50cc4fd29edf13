/*
 * Produces the face positions for a camera's next frame, either by running the detector or by
 * predicting each current face from its last two positions. Detection settings are pushed into the
 * context on every call. With a nonzero schedule, detection runs on scheduled frames, on an empty
 * frame, or when any current face is 9 pixels wide or less. Detected faces that closely match a
 * prediction are replaced by it, and on other frames the predictions are returned as they are.
 */
#include "tracker/face_location.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "detection/detection_setters.h"
#include "frame/saturate.h"
#include "tracker/frame_settings.h"
#include "tracker/tracker.h"

namespace {

int32_t half_step_on(int32_t c, int32_t p) {
    // The division truncates toward zero: moving from 100 to 110 predicts 115, while moving from
    // 101 to 100 gives step 0 and stays at 100.
    const int64_t step = (int64_t(c) - int64_t(p)) / 2;
    return zeva::saturate_int(int64_t(c) + step);
}

void push_detection_settings(const TTracker& t, const FrameSettings& s) {
    SetFaceDetectionParameters(s.handleArbitraryRotations, s.determineFaceRotationAngle, s.internalResizeWidth,
                               t.contextID);
    SetFaceDetectionThreshold(ThresholdLevelOf(s.faceDetectionThreshold), s.faceDetectionThreshold, t.contextID);
}

// The buffer size is passed in bytes, as maxFaces positions' worth.
int detect(TTracker& t, ZEVA_ImageHandle image, TFacePosition* positions, int maxFaces) {
    int count = 0;
    // No face and pictures under the detector's minimum size alike leave
    // the frame without faces; neither is an error of the feed.
    if (ZEVA_DetectMultipleFaces_C(image, &count, positions, maxFaces * int(sizeof(TFacePosition)), t.contextID) !=
        ZEVA_SUCCESS)
        count = 0;
    return count;
}

}  // namespace

TFacePosition PredictPosition(const TFacePosition& current, const TFacePosition& previous) {
    TFacePosition next = current;
    next.centerX = half_step_on(current.centerX, previous.centerX);
    next.centerY = half_step_on(current.centerY, previous.centerY);
    return next;
}

void TakeOverPredicted(std::vector<TFacePosition>& detected, const std::vector<TFacePosition>& predicted) {
    // Each prediction can replace at most one detection. Detections are matched greedily in their
    // own order, so an earlier detection can take a prediction that fits a later one better.
    std::vector<bool> taken(predicted.size(), false);
    for (TFacePosition& d : detected) {
        int winner = -1;
        float best = 0.0f;
        for (size_t k = 0; k < predicted.size(); ++k) {
            if (taken[k]) continue;
            const TFacePosition& p = predicted[k];
            const float pw = float(p.width), dw = float(d.width);
            const float ratio = pw / std::max(dw, 0.01f);
            // The tests are negated so that they also reject NaN. A detection of width 100 at
            // (0,0) against a prediction of width 110 at (20,0) gives ratio 1.1, E/pw about 0.18
            // and score 400 + 100 = 500.
            if (!(ratio >= 0.8333333f && ratio <= 1.2f)) continue;
            const float dx = float(int64_t(p.centerX) - d.centerX), dy = float(int64_t(p.centerY) - d.centerY);
            const float E = std::sqrt(dx * dx + dy * dy);
            if (!(E / pw <= 0.3f)) continue;
            const float dwidth = float(int64_t(p.width) - d.width);
            const float score = E * E + dwidth * dwidth;
            if (winner < 0 || score <= best) {  // equal scores: the later one
                winner = int(k);
                best = score;
            }
        }
        if (winner >= 0) {
            // The whole predicted position replaces the detection, width and rotation included.
            d = predicted[size_t(winner)];
            taken[size_t(winner)] = true;
        }
    }
}

int LocateFacesOnNextFrame(TTracker& t, const FrameSettings& settings, int64_t camera, ZEVA_ImageHandle image,
                           int& faceCount, TFacePosition* positions, int maxFaces) {
    faceCount = 0;
    push_detection_settings(t, settings);
    // A negative schedule acts like its absolute value. Zero detects on every frame without
    // looking up the camera, so an unknown camera is reported only under a schedule.
    const int64_t every = std::llabs(int64_t(settings.detectFaceOnceEvery));
    if (every == 0) {
        faceCount = detect(t, image, positions, maxFaces);
        return ZEVA_SUCCESS;
    }

    auto_rwlocker camerasLock(t.mtxCameras, auto_rwlocker::reader);
    const auto found = t.cameras.find(camera);
    if (found == t.cameras.end() || !found->second) return ZEVA_E_NO_SUCH_CAMERA;
    CameraData& cam = *found->second;

    bool detecting = false;
    std::vector<TFacePosition> predicted;
    {
        auto_rwlocker history(cam.mtxHistory, auto_rwlocker::reader);
        const FrameMap& current = *cam.currentFrame;
        // With every 3, detection runs whenever framesFed is a multiple of 3.
        detecting = current.empty() || cam.framesFed % every == 0;
        for (const auto& entry : current)
            if (entry.second && entry.second->info.facePosition.width <= 9) detecting = true;
        const FrameMap* previous = nullptr;
        // The previous frame is the second newest stored one, and faces missing from it keep their
        // current position.
        if (cam.frames.size() >= 2) previous = &*std::prev(cam.frames.end(), 2);
        for (const auto& entry : current) {
            if (!entry.second) continue;
            const FaceStruct& face = *entry.second;
            // Prediction needs the points the analysis fits: a face without
            // them ends the list.
            if (face.info.featureCount < 3) break;
            TFacePosition next = face.info.facePosition;
            if (previous) {
                const auto before = previous->find(face.trackID);
                if (before != previous->end() && before->second)
                    next = PredictPosition(face.info.facePosition, before->second->info.facePosition);
            }
            predicted.push_back(next);
        }
    }

    // The history lock is already released here, while the camera list stays held as reader until
    // return.
    if (detecting) {
        faceCount = detect(t, image, positions, maxFaces);
        if (!predicted.empty()) {
            std::vector<TFacePosition> detected(positions, positions + faceCount);
            TakeOverPredicted(detected, predicted);
            std::copy(detected.begin(), detected.end(), positions);
        }
        return ZEVA_SUCCESS;
    }
    // The feature runs need the grey copy that no detection made.
    ZEVA_CreateGrayscaleMode(image);
    // A negative maxFaces copies nothing, and predictions beyond maxFaces are dropped from the
    // end.
    faceCount = int(std::min<size_t>(predicted.size(), size_t(std::max(maxFaces, 0))));
    std::copy(predicted.begin(), predicted.begin() + faceCount, positions);
    return ZEVA_SUCCESS;
}
