// One detection pass over one image at one working scale: scale, canvas,
// network, back to image pixels, weighted suppression, square face boxes;
// and the conversions between threshold levels and face scores.
#pragma once

#include <vector>

#include "detection/cnn_types.h"
#include "detection/detection_cnn.h"
#include "detection/face_rect.h"
#include "image/ippi_image.h"

// Scales src so that its longer side becomes `target` pixels, into dst
// (which takes src's mode): nearest-neighbour sampling when shrinking,
// the imaging layer's Lanczos when enlarging. Leaves dst as it was for an
// empty src, a target below 1, or a float image that would shrink.
void fast_resize(TIppiImage& src, TIppiImage& dst, int target);

// Working size for an InternalResizeWidth: twice it, rounded down to a
// multiple of 32, within 64..1024.
int detection_working_size(int resizeWidth);
// Canvas side for a working size: rounded up to a multiple of 128.
int detection_canvas_side(int workingSize);

// The network's input for one image: the scaled picture in the top-left
// corner of a black square canvas (channels R, G, B, rows from the top).
struct DetectionCanvas {
    ImageBuff<unsigned char, 3> canvas;
    PointT<int> valid{0, 0};  // the scaled picture's size
    int side = 0;
};
// False (canvas left empty) for an image without pixels, in a float mode,
// a working size outside 64..1024 or a failed scaling.
bool build_detection_canvas(TIppiImage& image, int workingSize, DetectionCanvas& out);

// The byte counts of the maps a pass at a working size (64..1024) takes
// (its canvas first); empty outside that range.
std::vector<size_t> detection_storage(const DetectionLayers& layers, int workingSize);

// Makes the storage of a pass at a working size (64..1024) ready in the
// page store, its pages present (tensor_memory::prepare). Runs a pool loop
// when there is a pool (the pages of fresh blocks are made present side by
// side), so it must not run under a lock a pool task may wait for.
void prepare_detection_storage(const DetectionLayers& layers, int workingSize);

// One pass at a working size (64..1024, a multiple of 32 expected); an empty
// result for an image without pixels or a working size out of range.
std::vector<FaceRect> detect_at_working_size(TIppiImage& image, const DetectionLayers& layers,
                                             const CNN_Weights* boxes, int workingSize);

// One detection pass with the working size of an InternalResizeWidth.
std::vector<FaceRect> detectFace(TIppiImage* image, const DetectionLayers& layers, const CNN_Weights* boxes,
                                 int resizeWidth);

// Network candidates (1024-canvas units) to image pixels for a pass at
// working size a with canvas side c over an image whose longer side is L.
float detection_scale(int L, int workingSize, int side);

// Scales network candidates by s to image pixels and keeps, in order, those
// whose centre is not beyond the image's right or bottom edge (W, H).
std::vector<FaceRect> map_to_image(const std::vector<FaceRect>& found, float s, int W, int H);

// Score-weighted suppression: clusters of boxes overlapping their leader by
// an IoU above the threshold merge into their score-weighted mean.
std::vector<FaceRect> nonMaximumSuppression(const std::vector<FaceRect>& boxes, float threshold);

// A merged box to the square face box of the detector (in place).
void square_face_box(FaceRect& r);

// Face score of a threshold level (1..39), and the level of a score.
float thresholdToConf(int level);
int confToThresh(float score);
