// Marks drawn into a loaded picture for the detection commands' --draw:
// face boxes (turned by the face's rotation) and feature points. Draws into
// the pixels that ZEVA_GetImageData hands out.
#pragma once

#include "zeva.h"

namespace cli {

// The square box of a face, turned by its rotation, in red.
void draw_face(ZEVA_ImageHandle image, const TFacePosition& face);
// A small green cross at each point.
void draw_points(ZEVA_ImageHandle image, const TPoint* points, int count);

}  // namespace cli
