// Feature-point grids: ordered lists of 2-D points in picture pixels, with
// point-list edits, rotations, scalings and shifts, integer bounding boxes,
// text file forms and (TGrid) a hexadecimal text form; and the face frame,
// a square box around a grid's points.
//
// Angles are in radians. "Truncated" means converted to an integer toward
// zero; values beyond the int range are limited to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "features/feature_points.h"
#include "primitives/tspoint.h"

// The integer bounding box of a point list: min starts at 10000 and max at
// `maxStart`; each node's min/max result is truncated before the next node.
struct GridBox {
    int minX, minY, maxX, maxY;
};

// TGrid, TGridInter, the face-frame functions (CalculateFaceFramePositionNB,
// CalculateFaceFramePositionNBInter, CalculateFaceFramePosition,
// CalcGridSize) and the hexadecimal helpers (hex_codes, byte2hex, hex2byte,
// hex2int) are exported for C++ hosts: zeva.hpp.

// Value of one hex digit (0-9, A-F, a-f), or -1.
int HexDigitValue(char c);

// Shared by the grids and the face frame.
GridBox IntegerBox(const TSPoint* nodes, int count, int maxStart);
GridBox IntegerBox(const TPointf* nodes, int count, int maxStart);
