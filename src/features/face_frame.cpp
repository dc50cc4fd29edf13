// The face frame: the square box around a grid's points from which a face
// image is cut, unclamped or kept inside the image.
#include <cstdint>

#include "features/grid.h"
#include "features/grid_math.h"

namespace {

// Work in 64 bits so that boxes of far-off points cannot overflow.
struct Frame {
    int64_t left, top, right, bottom;
};

int64_t trunc64(double v) {
    if (!(v == v)) return 0;
    if (v >= 9.2e18) return INT64_C(9200000000000000000);
    if (v <= -9.2e18) return -INT64_C(9200000000000000000);
    return int64_t(v);
}

int out_int(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return int(v);
}

// Steps 2-3: the box widened 1.5 times and heightened 1.2 times about its centre.
Frame widen(Frame b) {
    const double cx = double(trunc64(double(b.left) + double(b.right - b.left) * 0.5));
    const double hw = double(b.right - b.left) * 1.5 * 0.5;
    const double cy = double(trunc64(double(b.top) + double(b.bottom - b.top) * 0.5));
    const double hh = double(b.bottom - b.top) * 1.2 * 0.5;
    return Frame{trunc64(cx - hw), trunc64(cy - hh), trunc64(hw + cx), trunc64(hh + cy)};
}

// Grows the shorter side to a square; the odd pixel goes right (down) while
// the frame's far side is inside the image, else left (up).
// Returns 1 when the frame was widened, 2 when heightened, 0 when square.
int make_square(Frame& f, int width, int height) {
    const int64_t w = f.right - f.left, h = f.bottom - f.top;
    if (h > w) {
        const int64_t d = h - w;
        f.left -= d / 2;
        f.right += d / 2;
        if (d % 2 != 0) {
            if (f.right < int64_t(width) - 1)
                ++f.right;
            else
                --f.left;
        }
        return 1;
    }
    if (w > h) {
        const int64_t d = w - h;
        f.top -= d / 2;
        f.bottom += d / 2;
        if (d % 2 != 0) {
            if (f.bottom < int64_t(height) - 1)
                ++f.bottom;
            else
                --f.top;
        }
        return 2;
    }
    return 0;
}

void write(const Frame& f, int* left, int* top, int* right, int* bottom) {
    *left = out_int(f.left);
    *top = out_int(f.top);
    *right = out_int(f.right);
    *bottom = out_int(f.bottom);
}

template <class P>
int frame_nb(const P* nodes, int count, int* left, int* top, int* right, int* bottom, int width, int height) {
    const GridBox b = IntegerBox(nodes, count, 0);
    Frame f = widen(Frame{b.minX, b.minY, b.maxX, b.maxY});
    make_square(f, width, height);
    write(f, left, top, right, bottom);
    return 0;
}

}  // namespace

int CalculateFaceFramePositionNB(TGrid grid, int* left, int* top, int* right, int* bottom, int width, int height) {
    return frame_nb(grid.Nodes().data(), grid.NodeCount(), left, top, right, bottom, width, height);
}

int CalculateFaceFramePositionNBInter(TGridInter grid, int* left, int* top, int* right, int* bottom, int width,
                                      int height) {
    return frame_nb(grid.Nodes().data(), grid.NodeCount(), left, top, right, bottom, width, height);
}

int CalculateFaceFramePosition(TGrid grid, int* left, int* top, int* right, int* bottom, int width, int height) {
    const GridBox b = IntegerBox(grid.Nodes().data(), grid.NodeCount(), 0);
    Frame box{b.minX, b.minY, b.maxX, b.maxY};
    if (box.left < 0) box.left = 0;
    if (box.top < 0) box.top = 0;
    if (box.right > width) box.right = width;
    if (box.bottom > height) box.bottom = height;

    Frame f = widen(box);
    if (f.top < 0) f.top = 0;
    if (f.left < 0) f.left = 0;
    if (f.right > int64_t(width) - 1) f.right = int64_t(width) - 1;
    if (f.bottom > int64_t(height) - 1) f.bottom = int64_t(height) - 1;

    switch (make_square(f, width, height)) {
    case 1:
        if (f.left < 0) {
            f.right -= f.left;
            f.left = 0;
        }
        if (f.right >= width) {
            f.left -= f.right - (int64_t(width) - 1);
            f.right = int64_t(width) - 1;
        }
        break;
    case 2:
        if (f.top < 0) {
            f.bottom -= f.top;
            f.top = 0;
        }
        if (f.bottom >= height) {
            f.top -= f.bottom - (int64_t(height) - 1);
            f.bottom = int64_t(height) - 1;
        }
        break;
    default:
        break;
    }
    // A frame wider than the image is centred over it.
    if (f.left < 0) {
        const int64_t shift = (-f.left) / 2;
        f.left += shift;
        f.right += shift;
    }
    write(f, left, top, right, bottom);
    return 0;
}
