// A video frame into a tracker: locate the faces, analyse every face in
// parallel, and (for a feed) hand the records to the camera's feed.
#pragma once

#include <cstdint>
#include <vector>

#include "tracker/face_struct.h"
#include "zeva.h"

class TTracker;

// The analysed faces of the camera's next frame, in location order, the
// faces the analysis dropped left out. Changes nothing in the tracker.
// Statuses: the image's (unknown handle), ZEVA_E_SMALL_IMAGE for an image
// without pixels, or face location's.
int AnalyzeNextFrame(TTracker& tracker, int64_t camera, ZEVA_ImageHandle image, std::vector<TFaceInfo>& faces);

// AnalyzeNextFrame, then the feed of the first analysed faces, one for each
// identifier the buffer can take (idsBytes / 8, at most the frame's face
// limit; none below 8 bytes). idCount and ids are written only when the
// frame was located.
int FeedFrame(TTracker& tracker, int64_t camera, ZEVA_ImageHandle image, int64_t* idCount, int64_t* ids,
              int64_t idsBytes, id_type kind);
