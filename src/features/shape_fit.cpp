/*
 * Each fit builds a new FacialFeatureDetector on the stack and returns its find() status.
 */
#include "features/shape_fit.h"

#include "features/feature_search.h"

int FitFeaturePoints(TIppiImage* grey, const TFacePosition& position, FittedShape& shape, int stages) {
    FacialFeatureDetector detector;
    return detector.find(grey, position, shape, stages);
}
