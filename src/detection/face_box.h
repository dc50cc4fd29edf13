// Box geometry of the detection interface: the box of a chosen aspect
// ratio around a face, and the rough face box and eye positions of a face.
#pragma once

#include "zeva.h"

struct FaceBox {
    int x1, y1, x2, y2;  // inclusive corners, picture coordinates
};

// The box of aspect width : height around the face centred at (cx, cy)
// with side w, in a W x H picture: 1.2 face widths on its shorter side,
// moved by shiftX, shiftY (fractions of the box's sides), kept inside the
// picture and scaled by 1 / zoom at most. ZEVA_E_BAD_ARGUMENT for width,
// height, zoom or face width at or below 0, non-finite shifts, or a box
// whose coordinates would not fit in an int.
int FaceBoxAround(int W, int H, int cx, int cy, int w, int width, int height, double zoom, double shiftX,
                  double shiftY, FaceBox& box);

// Rough face box (0.8 by 1.2 face widths) and eye positions of a face;
// eye 1 is the one on the left of the picture. ZEVA_E_BAD_ARGUMENT when a
// coordinate would not fit in an int.
int LocateFaceGeometry(const TFacePosition& face, FaceBox& box, TPoint& eye1, TPoint& eye2);
