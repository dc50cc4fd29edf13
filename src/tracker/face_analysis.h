// The per-face analysis of a located face: feature points (optionally
// averaged over jittered runs), the position they imply, the template with
// the 96 x 96 face image, and the requested attributes, as the tracker's
// parameters ask.
#pragma once

#include <cstdint>

#include "zeva.h"

class TTracker;
struct FrameSettings;

// Fills `record` (zero-filled here first) for the face at `located`, as the
// frame's settings ask. keep ends 1, or 0 when "SuppressMisdetectedFaces"
// drops the face as unstable.
void AnalyzeFace(const TTracker& tracker, const FrameSettings& settings, ZEVA_ImageHandle image,
                 const TFacePosition& located, TFaceInfo& record, int32_t& keep);

// The attribute groups of a face into its record (through the tracker's
// attribute-group seam): every group asked for is valid only when its
// values were computed and read back. Liveness runs apart from the
// classifier groups, so a failure of one leaves the other.
void AnalyzeAttributes(ZEVA_ImageHandle image, int context, bool gender, bool expression, bool age, bool angles,
                       bool liveness, TFaceInfo& record);

// The top-left 96 x 96 pixels (or fewer) of a cropped face image as the
// record's grey face image; the rest of faceImage stays as it was (zero).
void PutFaceImage(ZEVA_ImageHandle cropped, TFaceInfo& record);
