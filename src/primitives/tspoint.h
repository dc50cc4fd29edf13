// TSPoint: a point or a displacement in float picture coordinates.
#pragma once

struct TSPoint {
    float x;
    float y;
};
