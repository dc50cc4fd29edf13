// Radial-basis interpolation of displacements given at scattered control
// points, and the small dense float matrix records its solver works on.
//
// TInterpolator turns control points with displacements into a smooth
// field: one weight per point and axis (a dense linear system), and a
// kernel of the distance to each point. The field is read at single points
// (Value, Mapping) or as two dense displacement maps of an image size
// (PopFlow, PopFlow_Legacy), from which an image is warped by remapping.
#pragma once

#include <vector>

#include "primitives/tspoint.h"
#include "zeva.hpp"

// TPic, TPicLine, TInterpolator, SolveMatrix and the matrix helpers
// InitFloatPic, SwapColumns, SwapColumns2 and CopyFloat are exported for
// C++ hosts: zeva.hpp.

// Releases what InitFloatPic allocated and empties the record.
void FreeFloatPic(TPic& pic);
