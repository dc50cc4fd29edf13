#pragma once

// A detector candidate: corners and face score. Fractions of the 1024-pixel
// reference canvas when the network returns it, image pixels after a
// detection pass.
struct FaceRect {
    float x1, y1, x2, y2;
    float score;
};
