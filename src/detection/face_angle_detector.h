// Rotation of a detected face within the picture: the feature points are
// fitted (three cascade stages) from a series of candidate rotations; the
// `Window` consecutive candidates whose fits agree best give the mean shape
// whose two eye regions set the angle.
#pragma once

#include <vector>

#include "features/shape_fit.h"
#include "image/ippi_image.h"
#include "zeva.h"

template <int Window>
class FaceAngleDetector {
public:
    // The face's rotation in degrees (positive when the eye on the right of
    // the picture lies higher). `uncertainty` receives how much the fits of
    // the best window disagree, relative to the face's size; 1e10 when no
    // window could be judged (fewer than Window candidates, no grey picture).
    // `position` gives the centre and width in picture coordinates.
    float detect(TIppiImage* grey, const TFacePosition* position, float minAngle, float maxAngle, int count,
                 float& uncertainty) const;

    // detect() for several faces, with the fits of all of them in one
    // parallel loop (a face's few fits alone keep a large pool idle);
    // angles[i] and uncertainties[i] are what detect() gives for faces[i].
    void detect_all(TIppiImage* grey, const std::vector<TFacePosition>& faces, float minAngle, float maxAngle,
                    int count, std::vector<float>& angles, std::vector<float>& uncertainties) const;
};

// Candidate rotation k of `count` spread evenly from minAngle to maxAngle.
float candidate_angle(int k, float minAngle, float maxAngle, int count);

// The window search over shapes fitted at consecutive candidate rotations:
// the rotation of the best window's mean shape, with its disagreement in
// `uncertainty` (1e10 and rotation 0 when no window is better than that).
float rotation_from_fits(const std::vector<FittedShape>& fits, int window, float& uncertainty);
