// Marks drawn into a loaded picture for the detection commands' --draw:
// face boxes (turned by the face's rotation) and feature points. Draws into
// the pixels that ZEVA_GetImageData hands out.
#pragma once

#include <string>

#include "zeva.h"

namespace cli {

// The square box of a face, turned by its rotation, in red.
void draw_face(ZEVA_ImageHandle image, const TFacePosition& face);
// A small green cross at each point.
void draw_points(ZEVA_ImageHandle image, const TPoint* points, int count);
// Digits, '-' and '/' in yellow, top-left corner at (x, y).
void draw_label(ZEVA_ImageHandle image, int x, int y, const std::string& text);

}  // namespace cli
