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

// TPic (a float matrix held as rows) and TPicLine (a float vector) are
// public types: zeva.hpp.

// Allocates rows x cols zeros (rows and row pointers with new[]); the
// record's earlier content is not released. Negative sizes count as 0.
void InitFloatPic(TPic& pic, int rows, int cols);
// Releases what InitFloatPic allocated and empties the record.
void FreeFloatPic(TPic& pic);
// Exchanges the values at positions a and b in every row.
void SwapColumns(TPic& pic, int a, int b);
// Exchanges the contents of rows a and b.
void SwapColumns2(TPic& pic, int a, int b);
// Copies src's rows into dst's rows, which must be at least as large.
void CopyFloat(TPic& dst, TPic& src);

// Solves two linear systems that share their matrix. Row k of a holds the
// coefficients of variable k: equation l reads sum_k a.data[k][l] x[k] = b[l],
// with n = a.rows variables and m = a.cols equations. b1 and b2 supply m
// values each; the solutions go into x1 and x2 (n values each). Gauss-Jordan
// elimination in float with pivoting on the largest magnitude; a variable
// that finds no usable pivot (a singular or nearly singular system) is set
// to 0 and its equation is left out, so the result is always finite for
// finite input. Writes stop at each output line's count.
void SolveMatrix(TPic& a, TPicLine b1, TPicLine b2, TPicLine& x1, TPicLine& x2);

class TInterpolator {
public:
    std::vector<TSPoint> points;   // control point positions
    std::vector<TSPoint> shifts;   // displacement of each point, same order
    std::vector<TSPoint> weights;  // (x weight, y weight) per point, set by Calculate
    std::vector<float> shape;      // shape constant c per point, set by Calculate
    int kernel = 0;                // 0 multiquadric sqrt(r^2 + c^2); 1 inverse multiquadric 1/sqrt(r^2 + 225)

    TInterpolator() = default;
    virtual ~TInterpolator() = default;

    // Empties points, shifts and weights; shape and kernel stay.
    void Clear();
    void Add(float x, float y, float dx, float dy);
    // Removes every control point whose x and y both lie within 4 of (x, y),
    // then appends the new point.
    void AddNoDup(float x, float y, float dx, float dy);
    // Removes point i (ignored when out of range); weights are not touched.
    void Delete(int i);
    // Removes the last k points (all of them when k is larger).
    void DeleteLast(int k);
    // Adds (0, 0), (w-1, 0), (0, h-1), (w-1, h-1) with displacement (dx, dy).
    void AddCorners(float w, float h, float dx, float dy);

    // Computes the shape constants and the weights of the current points,
    // replacing those of an earlier call. Points closer than half a pixel
    // to an earlier point are merged into it (the group's mean displacement
    // applies, the later points get weight 0), so coincident points never
    // make the system singular. Does nothing without points.
    void Calculate();

    // The field at p: axis 1 the x displacement, any other the y one.
    // Throws std::out_of_range when Calculate has not covered every point.
    float Value(int axis, TSPoint p) const;
    // The same with the sums of squares formed in double.
    float Mapping(int axis, float x, float y) const;

    // Dense maps of a w x h image, row-major, buffer-row order (map row j is
    // picture row h-1-j): the x displacement in columns and the y
    // displacement in buffer rows (the picture's downward displacement
    // negated). The field is evaluated at every second column and row and
    // resized bilinearly; each displacement is then limited so that the
    // displaced position stays inside the image, and is never NaN. With
    // useGiven false both arrays are allocated with new[] (the caller
    // deletes them); with true the arrays *xMap and *yMap are written.
    void PopFlow(float** xMap, float** yMap, int w, int h, bool useGiven) const;
    // As PopFlow with new arrays, in top-down row order with the y
    // displacement counted downwards. Returns 0; allocation failures throw
    // and leave nothing allocated.
    int PopFlow_Legacy(float** xMap, float** yMap, int w, int h) const;

private:
    void CheckCalculated() const;
    void Flow(float* xMap, float* yMap, int w, int h, bool bottomUp) const;
};
