// The face detector: one image to a list of face positions. Each call makes
// a FaceDetector, which takes a snapshot of the detection parameters and
// model (library-wide, a context's, or the fallback set for an identifier
// that names no context), runs a detection pass over the whole picture and,
// for large pictures at a high working width, over overlapping tiles too,
// and then filters, trims and measures the rotation of each face found.
#pragma once

#include <vector>

#include "detection/face_rect.h"
#include "detection/layers_holder.h"
#include "image/ippi_image.h"
#include "zeva.h"

class FaceDetector {
public:
    // A rectangle of a parent image that shares the parent's pixels; it
    // never frees them. y counts from the top of the picture.
    class SubImage : public TIppiImage {
    public:
        SubImage(TIppiImage* parent, int x, int y, int width, int height);
        SubImage(const SubImage& other);
        ~SubImage() override;
        SubImage& operator=(const SubImage&) = delete;

        TIppiImage* parent;
        int x;
        int y;
    };

    // Takes the snapshot; stores -1 into `confidence`. `positions` and
    // `capacity` are carried for the caller, not used.
    FaceDetector(TIppiImage* image, TIppiImage* grey, TFacePosition* positions, int capacity, int& confidence,
                 int context);

    // Appends the faces found to `faces`.
    void run(std::vector<TFacePosition>& faces);

    // One pass over `image` (the picture or a view of it at offsetX,
    // offsetY) and the per-face steps; centres relative to `image`.
    // resizeWidth 0 stands for InternalResizeWidth.
    void run_detection(TIppiImage* image, std::vector<TFacePosition>& faces, int offsetX, int offsetY,
                       int resizeWidth);

    // The snapshot, for inspection.
    int threshold1() const { return Threshold1; }
    int internalResizeWidth() const { return InternalResizeWidth; }
    bool handleArbitraryRotations() const { return HandleArbitraryRotations; }
    bool trimOutOfScreenFaces() const { return TrimOutOfScreenFaces; }
    bool trimFacesWithUncertainFacialFeatures() const { return TrimFacesWithUncertainFacialFeatures; }
    const layers_holder& holder() const { return model; }

private:
    // The position of one candidate of a pass at (offsetX, offsetY), centre
    // in picture coordinates; false when the out-of-picture trim drops it.
    bool place(const FaceRect& r, int offsetX, int offsetY, TFacePosition& out) const;

    TIppiImage* image;
    TIppiImage* grey;
    int* confidence;
    int32_t Threshold1 = 4;
    int32_t InternalResizeWidth = 128;
    bool HandleArbitraryRotations = true;
    bool TrimOutOfScreenFaces = true;
    bool TrimFacesWithUncertainFacialFeatures = true;
    layers_holder model;
};

// The tile grid of a W x H picture searched at InternalResizeWidth d (used
// when d > 512 and a side exceeds 1024): item 0 is the whole picture, then
// rows of tiles top to bottom, each row left to right. `tileWidth` receives
// the resize width of every tile pass.
struct DetectionTile {
    int x, y, width, height;
};
std::vector<DetectionTile> detection_tiles(int W, int H, int d, int& tileWidth);

// Merges face f (centre in picture coordinates) into `faces`: into the first
// face of about the same place and size (their mean), else appended.
void merge_detected_face(std::vector<TFacePosition>& faces, const TFacePosition& f);

// The out-of-picture trim: whether a candidate box of a pass over a view at
// (offsetX, offsetY), in the view's coordinates, sticks out of the W x H
// picture: a fifth of it beyond the top, left or right edge, or 7 % beyond
// the bottom. The box is moved into picture coordinates first, so a face on
// a seam between tiles is not taken for one beyond the picture's edge.
bool OutOfPicture(const FaceRect& box, int offsetX, int offsetY, int W, int H);

// Every face of the image into `faces` (up to bufferBytes / 24), the first
// face's confidence level into `confidence` (-1 when none). Statuses:
// ZEVA_E_BAD_ARGUMENT (null image, count or faces), ZEVA_E_SMALL_IMAGE
// (a side below 20 pixels), ZEVA_E_SHORT_BUFFER (room for no face; count
// untouched), ZEVA_E_NO_FACE (count 0), ZEVA_SUCCESS.
int DetectMultipleFaces_CNN(TIppiImage* image, TIppiImage* grey, int* count, TFacePosition* faces, int bufferBytes,
                            int& confidence, int context);
// The first face; `face` zeroed first.
int DetectFace_CNN(TIppiImage* image, TIppiImage* grey, TFacePosition* face, int& confidence, int context);
int DetectFaceDispatch(TIppiImage* image, TIppiImage* grey, TFacePosition* face, int& confidence, int context);
