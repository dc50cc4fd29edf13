// Where the faces of a camera's next frame are: detected, or predicted from
// the camera's stored frames between detections ("DetectFaceOnceEvery").
#pragma once

#include <cstdint>
#include <vector>

#include "zeva.h"

class TTracker;
struct FrameSettings;

// The tracker's per-frame face limit.
constexpr int kMaxFacesPerFrame = 256;

// A track's next centre from its current and previous centres: half of the
// last step further, per coordinate, truncated toward zero.
TFacePosition PredictPosition(const TFacePosition& current, const TFacePosition& previous);

// Lets each detected face (in detector order) take over the closest
// predicted face of similar width (ratio 5/6..1.2, centre distance at most
// 0.3 predicted widths): the detected position becomes the predicted one.
// Each predicted face is taken at most once.
void TakeOverPredicted(std::vector<TFacePosition>& detected, const std::vector<TFacePosition>& predicted);

// Locates the faces of the camera's next frame into positions (room for
// maxFaces). ZEVA_SUCCESS, or ZEVA_E_NO_SUCH_CAMERA when a schedule is set
// and the tracker has no such camera. Changes nothing in the tracker.
// The detection settings and schedule come from the frame's settings.
int LocateFacesOnNextFrame(TTracker& tracker, const FrameSettings& settings, int64_t camera, ZEVA_ImageHandle image,
                           int& faceCount, TFacePosition* positions, int maxFaces);
