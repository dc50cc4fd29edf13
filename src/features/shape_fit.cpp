#include "features/shape_fit.h"

// Without a built cascade every point stays at the face centre.
void FitFeaturePoints(TIppiImage* /*grey*/, const TFacePosition& position, FittedShape& shape, int /*stages*/) {
    for (ShapePoint& p : shape) p = {float(position.centerX), float(position.centerY)};
}
