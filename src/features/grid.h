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

class TGrid {
public:
    TGrid() = default;
    virtual ~TGrid();
    TGrid(const TGrid&) = default;
    TGrid& operator=(const TGrid&) = default;

    void Clear();
    void AddNode(TSPoint point);
    int NodeCount() const;
    void Assign(TGrid other);
    TSPoint& Node(int i) { return nodes_[size_t(i)]; }
    const TSPoint& Node(int i) const { return nodes_[size_t(i)]; }
    const std::vector<TSPoint>& Nodes() const { return nodes_; }

    // Turns every node about the centre of the integer bounding box and
    // keeps it inside a width x height image. Does nothing for no nodes.
    void Rotate(int width, int height, float angle);
    // Turns every node about (cx, cy) and keeps it inside the image.
    void Rotate(int cx, int cy, int width, int height, float angle);
    // Turns every node about (cx, cy) without limits.
    void RotateNB(int cx, int cy, float angle);
    void Scale(float s);
    // x = (x - cx) * sx + cx, y = (y - cy) * sy + cy.
    void Scale(float sx, float sy, float cx, float cy);
    void Shift(float dx, float dy);
    // Centre of the integer bounding box; (0, 0) for no nodes.
    void FindCenter(int* cx, int* cy) const;

    // The hexadecimal form: 4 digits of node count, then 4 of x and 4 of y
    // per node, each a 16-bit two's-complement number. 1 on success; -1 for
    // a null or short text or a character that is not a hex digit.
    int LoadFromString(const char* text);
    // The point list with size. 0, or -1 when the file cannot be opened or
    // created. Loading stops at the first node line that does not read as
    // two numbers; width and height change only when a "Size" line follows.
    int LoadFromFileInt(const char* path, int& width, int& height);
    int SaveToFileInt(const char* path, int width, int height) const;
    // Does nothing.
    int LoadFromBinary();

private:
    std::vector<TSPoint> nodes_;
};

class TGridInter {
public:
    TGridInter() = default;
    virtual ~TGridInter();
    TGridInter(const TGridInter&) = default;
    TGridInter& operator=(const TGridInter&) = default;

    void Clear();
    void AddNode(TPointf point);
    int NodeCount() const;
    void Assign(TGridInter other);
    TPointf& Node(int i) { return nodes_[size_t(i)]; }
    const TPointf& Node(int i) const { return nodes_[size_t(i)]; }
    const std::vector<TPointf>& Nodes() const { return nodes_; }

    void Rotate(int width, int height, float angle);
    void Rotate(int cx, int cy, int width, int height, float angle);
    void RotateNB(int cx, int cy, float angle);
    void Scale(float s);
    void ScaleY(float s);
    void Shift(float dx, float dy);
    void FindCenter(int* cx, int* cy) const;

    // The point list: the count line, then "x y" per node. 0, or -1 when
    // the file cannot be opened or created; loading stops at the first line
    // that does not read as two numbers.
    int LoadFromFile(const char* path);
    int SaveToFile(const char* path) const;

private:
    std::vector<TPointf> nodes_;
};

// The face frame of a grid (inclusive columns left..right, rows top..bottom):
// the bounding box widened to 1.5 times its width and 1.2 times its height
// about its centre and grown to a square. width and height (of the image)
// only choose the side of an odd pixel. Always 0.
int CalculateFaceFramePositionNB(TGrid grid, int* left, int* top, int* right, int* bottom, int width, int height);
int CalculateFaceFramePositionNBInter(TGridInter grid, int* left, int* top, int* right, int* bottom, int width,
                                      int height);
// The same frame kept inside a width x height image where it fits. Always 0.
int CalculateFaceFramePosition(TGrid grid, int* left, int* top, int* right, int* bottom, int width, int height);
// Width and height of the integer bounding box (minima start at 10000,
// maxima at 0); -10000 for both for an empty grid.
void CalcGridSize(TGrid grid, int* width, int* height);

// ---- hexadecimal helpers
extern const char hex_codes[17];
// A new 3-byte text (release with delete[]) with the two digits of value.
char* byte2hex(unsigned char value);
// The byte of two hex digits; -1 when either is not a hex digit.
int hex2byte(const char* text);
// The sign-extended 16-bit number of four hex digits; -1 when any of them is
// not a hex digit (stops at the first, so a short text is never overrun).
int hex2int(const char* text);
// Value of one hex digit (0-9, A-F, a-f), or -1.
int HexDigitValue(char c);

// Shared by the grids and the face frame.
GridBox IntegerBox(const TSPoint* nodes, int count, int maxStart);
GridBox IntegerBox(const TPointf* nodes, int count, int maxStart);
