/*
 * Builds the empty face record and copies whole frames face by face.
 */
#include "tracker/face_struct.h"

#include <cstring>

FaceStruct MakeEmptyFaceStruct() {
    FaceStruct face;
    std::memset(&face, 0, sizeof face);
    face.ID = -1;
    return face;
}

FrameMap CopyFrameMap(const FrameMap& source) {
    FrameMap copy;
    // Sorted source keys make the end hint constant-time; null records stay null.
    for (const auto& entry : source)
        copy.emplace_hint(copy.end(), entry.first,
                          entry.second ? std::make_unique<FaceStruct>(*entry.second) : nullptr);
    return copy;
}
