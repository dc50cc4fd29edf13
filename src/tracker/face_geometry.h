// Face frames of tracked faces and the distance between two of them.
#pragma once

#include "tracker/face_struct.h"
#include "zeva.h"

// The square frame around the two eye centres (points 0 and 1). Computed in
// 64-bit and double precision and clamped to int32, so host-given points of
// any value give a frame.
int GetFaceFrame(const TPoint* points, int& x1, int& y1, int& x2, int& y2);
// The frame of a face position: 0.55 w to either side, 0.4 w above and
// 0.7 w below the centre.
int GetFaceFrameByFacePosition(const TFacePosition* position, int& x1, int& y1, int& x2, int& y2);
// Distance of two face frames: widths and centres, in single precision.
float FaceDistance(const FaceStruct& a, const FaceStruct& b);
