// Point-list edits and geometry of the grids.
#include <climits>
#include <cmath>

#include "features/grid.h"
#include "features/grid_math.h"

namespace {

// Each node widens the box through a float comparison with the current bound, and the result is
// truncated at once, so -1.5 gives -1, not -2. Example with maxStart -10000 and nodes (3.7, 5.2),
// (-1.5, 2.0): after the first node minX = maxX = 3; after the second minX = -1 and maxX = 3. With
// no nodes the starting box comes back unchanged.
template <class P>
GridBox integer_box(const P* nodes, int count, int maxStart) {
    GridBox b{10000, 10000, maxStart, maxStart};
    for (int i = 0; i < count; ++i) {
        const float x = nodes[i].x, y = nodes[i].y;
        // A coordinate that is not a number leaves the box as it is.
        b.minX = grid_trunc(x < float(b.minX) ? x : float(b.minX));
        b.maxX = grid_trunc(x > float(b.maxX) ? x : float(b.maxX));
        b.minY = grid_trunc(y < float(b.minY) ? y : float(b.minY));
        b.maxY = grid_trunc(y > float(b.maxY) ? y : float(b.maxY));
    }
    return b;
}

// Integer centre of the box: min + (max - min) / 2, halves toward zero.
template <class P>
void box_centre(const std::vector<P>& nodes, int* cx, int* cy) {
    // A max start of -10000 lets nodes below zero still set the max. The sums run in 64 bits, as
    // min and max may be saturated to the int limits. With no nodes min is 10000 and max is
    // -10000, so the centre is (0, 0).
    const GridBox b = integer_box(nodes.data(), int(nodes.size()), -10000);
    *cx = int(int64_t(b.minX) + (int64_t(b.maxX) - b.minX) / 2);
    *cy = int(int64_t(b.minY) + (int64_t(b.maxY) - b.minY) / 2);
}

// The lower limit first; a value that is not a number becomes 0.
float clamp_to(float v, int size) {
    if (!(v >= 0.0f)) v = 0.0f;
    // Example: for size 640, 700.2 becomes 639.
    if (v > float(size - 1)) v = float(size - 1);
    return v;
}

template <class P>
void rotate_nodes(std::vector<P>& nodes, float cx, float cy, float angle, bool clamp, int width, int height) {
    // Sine and cosine are taken once for all nodes. Each point is turned about (cx, cy): with
    // centre (0, 0) and angle pi/2, (1, 0) goes to about (0, 1). The limits apply only when clamp
    // is set; width and height are ignored otherwise.
    const float s = std::sin(angle), c = std::cos(angle);
    for (P& p : nodes) {
        const float dx = p.x - cx, dy = p.y - cy;
        float x = cx + dx * c - dy * s;
        float y = cy + dx * s + dy * c;
        if (clamp) {
            x = clamp_to(x, width);
            y = clamp_to(y, height);
        }
        p.x = x;
        p.y = y;
    }
}

}  // namespace

GridBox IntegerBox(const TSPoint* nodes, int count, int maxStart) { return integer_box(nodes, count, maxStart); }
GridBox IntegerBox(const TPointf* nodes, int count, int maxStart) { return integer_box(nodes, count, maxStart); }

// ---------------------------------------------------------------- TGrid

TGrid::~TGrid() = default;

void TGrid::Clear() { nodes_.clear(); }
void TGrid::AddNode(TSPoint point) { nodes_.push_back(point); }
int TGrid::NodeCount() const { return int(nodes_.size()); }
// The argument is taken by value and its node list is moved in, replacing this grid's nodes.
void TGrid::Assign(TGrid other) { nodes_ = std::move(other.nodes_); }

// Turns the nodes about their integer box centre, then limits each coordinate to the picture; an
// empty grid is left as it is.
void TGrid::Rotate(int width, int height, float angle) {
    if (nodes_.empty()) return;
    int cx, cy;
    box_centre(nodes_, &cx, &cy);
    rotate_nodes(nodes_, float(cx), float(cy), angle, true, width, height);
}

void TGrid::Rotate(int cx, int cy, int width, int height, float angle) {
    rotate_nodes(nodes_, float(cx), float(cy), angle, true, width, height);
}

// No limits here: turned nodes may fall outside any picture.
void TGrid::RotateNB(int cx, int cy, float angle) { rotate_nodes(nodes_, float(cx), float(cy), angle, false, 0, 0); }

void TGrid::Scale(float s) {
    for (TSPoint& p : nodes_) {
        p.x *= s;
        p.y *= s;
    }
}

// Scales about (cx, cy): with sx = 2 and cx = 10, x = 15 becomes 20.
void TGrid::Scale(float sx, float sy, float cx, float cy) {
    for (TSPoint& p : nodes_) {
        p.x = (p.x - cx) * sx + cx;
        p.y = (p.y - cy) * sy + cy;
    }
}

void TGrid::Shift(float dx, float dy) {
    for (TSPoint& p : nodes_) {
        p.x += dx;
        p.y += dy;
    }
}

void TGrid::FindCenter(int* cx, int* cy) const { box_centre(nodes_, cx, cy); }

int TGrid::LoadFromBinary() { return -1; }

// ---------------------------------------------------------------- TGridInter

TGridInter::~TGridInter() = default;

void TGridInter::Clear() { nodes_.clear(); }
void TGridInter::AddNode(TPointf point) { nodes_.push_back(point); }
int TGridInter::NodeCount() const { return int(nodes_.size()); }
void TGridInter::Assign(TGridInter other) { nodes_ = std::move(other.nodes_); }

void TGridInter::Rotate(int width, int height, float angle) {
    if (nodes_.empty()) return;
    int cx, cy;
    box_centre(nodes_, &cx, &cy);
    rotate_nodes(nodes_, float(cx), float(cy), angle, true, width, height);
}

void TGridInter::Rotate(int cx, int cy, int width, int height, float angle) {
    rotate_nodes(nodes_, float(cx), float(cy), angle, true, width, height);
}

void TGridInter::RotateNB(int cx, int cy, float angle) {
    rotate_nodes(nodes_, float(cx), float(cy), angle, false, 0, 0);
}

void TGridInter::Scale(float s) {
    for (TPointf& p : nodes_) {
        p.x *= s;
        p.y *= s;
    }
}

// Scales only y, about y = 0.
void TGridInter::ScaleY(float s) {
    for (TPointf& p : nodes_) p.y *= s;
}

void TGridInter::Shift(float dx, float dy) {
    for (TPointf& p : nodes_) {
        p.x += dx;
        p.y += dy;
    }
}

void TGridInter::FindCenter(int* cx, int* cy) const { box_centre(nodes_, cx, cy); }

// ---------------------------------------------------------------- grid size

void CalcGridSize(TGrid grid, int* width, int* height) {
    // Here the max starts at 0, so a grid whose x are all negative still gets maxX 0. The
    // difference is formed in double and saturated, so extreme boxes cannot overflow int. Example:
    // x from 10 to 50 gives width 40.
    const GridBox b = IntegerBox(grid.Nodes().data(), grid.NodeCount(), 0);
    *width = grid_sat(double(b.maxX) - double(b.minX));
    *height = grid_sat(double(b.maxY) - double(b.minY));
}
