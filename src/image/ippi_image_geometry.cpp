// Geometry of the image class: scaling, free rotation and quarter turns.
#include "image/ippi_image.h"

int TIppiImage::Resize(TIppiImage&, double, int, int) { return imaging::kStatusBadArgument; }
int TIppiImage::Resize(TIppiImage&, double, double, int, int) { return imaging::kStatusBadArgument; }
int TIppiImage::Rotate(TIppiImage&, double) { return imaging::kStatusBadArgument; }
int TIppiImage::RotateCenter(TIppiImage&, double, double, double) { return imaging::kStatusBadArgument; }
