// The C++ convenience class: each method is one or two calls of the flat
// interface with the library-wide settings.
#include <string>
#include <vector>

#include "frame/image_files.h"
#include "zeva.h"

namespace {

// Room for this many faces in DetectMultipleFaces.
constexpr int kMaxFaces = 1024;

// A new empty image that op writes into, adopted by the returned object.
template <class Op>
CImage Produce(Op op) {
    // The result handle starts at 0. Once op has written into it, the int constructor adopts it
    // and reads its height and width.
    ZEVA_ImageHandle result = 0;
    ZEVA_CreateEmptyImage(&result);
    op(result);
    return CImage(int(result));
}

}  // namespace

// handle stays -1 if no empty image can be created.
CImage::CImage() : handle(-1), height(0), width(0), Handle(handle), Height(height), Width(width) {
    ZEVA_ImageHandle h = 0;
    if (ZEVA_CreateEmptyImage(&h) == ZEVA_SUCCESS) handle = int(h);
}

// Takes over an existing handle, which the destructor frees, and reads its sizes.
CImage::CImage(int adopted) : handle(adopted), height(0), width(0), Handle(handle), Height(height), Width(width) {
    PopulateHeightAndWidth();
}

// Creates a new image and copies into it rather than sharing other's handle, so each object frees
// only its own. If creation fails, the copy keeps -1 and zero sizes.
CImage::CImage(const CImage& other) : handle(-1), height(0), width(0), Handle(handle), Height(height), Width(width) {
    ZEVA_ImageHandle h = 0;
    if (ZEVA_CreateEmptyImage(&h) != ZEVA_SUCCESS) return;
    handle = int(h);
    ZEVA_CopyImage(ZEVA_ImageHandle(other.handle), h);
    PopulateHeightAndWidth();
}

CImage::CImage(std::string path) : handle(-1), height(0), width(0), Handle(handle), Height(height), Width(width) {
    // A load that fails before creating a handle leaves the object without
    // one (-1); a decoding failure leaves it an empty image.
    ZEVA_ImageHandle h = ZEVA_ImageHandle(-1);
    // The load status is not read; the handle it leaves behind and the sizes read from it show the
    // outcome.
    _ZEVA_LoadImageFromFile(&h, path.c_str(), false);
    handle = int(h);
    PopulateHeightAndWidth();
}

CImage::~CImage() { ZEVA_FreeImage(ZEVA_ImageHandle(handle)); }

// Height is read first; a failure of either call leaves only that size at 0.
void CImage::PopulateHeightAndWidth() {
    // Sizes the handle cannot give stay 0.
    if (ZEVA_GetImageHeight(ZEVA_ImageHandle(handle), &height) != ZEVA_SUCCESS) height = 0;
    if (ZEVA_GetImageWidth(ZEVA_ImageHandle(handle), &width) != ZEVA_SUCCESS) width = 0;
}

// Rereads the sizes after flat calls have changed the image behind the handle.
void CImage::ReloadFromHandle() { PopulateHeightAndWidth(); }

void CImage::CheckForError(int) {}

// Produce creates the copy's handle, so the source handle stays owned by this object.
CImage CImage::Copy() {
    return Produce([&](ZEVA_ImageHandle r) { ZEVA_CopyImage(ZEVA_ImageHandle(handle), r); });
}

// Like the other transforms here, writes into a new image and leaves this object unchanged.
CImage CImage::Resize(double factor) {
    return Produce([&](ZEVA_ImageHandle r) { ZEVA_ResizeImage(ZEVA_ImageHandle(handle), r, factor); });
}

CImage CImage::Rotate(double angle) {
    return Produce([&](ZEVA_ImageHandle r) { ZEVA_RotateImage(ZEVA_ImageHandle(handle), r, angle); });
}

CImage CImage::RotateCenter(double angle, double x, double y) {
    return Produce([&](ZEVA_ImageHandle r) { ZEVA_RotateImageCenter(ZEVA_ImageHandle(handle), r, angle, x, y); });
}

CImage CImage::Rotate90(int multiplier) {
    return Produce([&](ZEVA_ImageHandle r) { ZEVA_RotateImage90(ZEVA_ImageHandle(handle), multiplier, r); });
}

CImage CImage::CopyRect(int x1, int y1, int x2, int y2) {
    return Produce([&](ZEVA_ImageHandle r) { ZEVA_CopyRect(ZEVA_ImageHandle(handle), x1, y1, x2, y2, r); });
}

CImage CImage::CopyRectReplicateBorder(int x1, int y1, int x2, int y2) {
    return Produce(
        [&](ZEVA_ImageHandle r) { ZEVA_CopyRectReplicateBorder(ZEVA_ImageHandle(handle), x1, y1, x2, y2, r); });
}

// Unlike the transforms above, changes this object's own image in place, passing false where
// MirrorHorizontal passes true, and then returns a copy of it.
CImage CImage::MirrorVertical() {
    ZEVA_MirrorImage(ZEVA_ImageHandle(handle), false);
    return Copy();
}

CImage CImage::MirrorHorizontal() {
    ZEVA_MirrorImage(ZEVA_ImageHandle(handle), true);
    return Copy();
}

TFacePosition CImage::DetectFace() {
    TFacePosition position{};
    // On ZEVA_E_NO_FACE the position is reset to zeros; any other failure returns whatever the
    // call left in it.
    if (ZEVA_DetectFace_C(ZEVA_ImageHandle(handle), &position, 0) == ZEVA_E_NO_FACE) position = TFacePosition{};
    return position;
}

std::vector<TFacePosition> CImage::DetectMultipleFaces() {
    // Room for kMaxFaces entries, passed with its size in bytes. The count is clamped to
    // 0..kMaxFaces before the resize, so a reported 2000 yields 1024 faces and any failure yields
    // none.
    std::vector<TFacePosition> faces(kMaxFaces);
    int count = 0;
    if (ZEVA_DetectMultipleFaces_C(ZEVA_ImageHandle(handle), &count, faces.data(),
                                   int(kMaxFaces * sizeof(TFacePosition)), 0) != ZEVA_SUCCESS)
        count = 0;
    faces.resize(size_t(count < 0 ? 0 : count > kMaxFaces ? kMaxFaces : count));
    return faces;
}

std::vector<TPoint> CImage::DetectEyes() {
    // The status is not read; points the call does not write stay {0, 0}.
    std::vector<TPoint> eyes(2, TPoint{0, 0});
    ZEVA_DetectEyes_C(ZEVA_ImageHandle(handle), eyes.data(), 0);
    return eyes;
}

std::vector<TPoint> CImage::DetectEyesInRegion(const TFacePosition& face) {
    std::vector<TPoint> eyes(2, TPoint{0, 0});
    TFacePosition position = face;
    ZEVA_DetectEyesInRegion_C(ZEVA_ImageHandle(handle), &position, eyes.data());
    return eyes;
}

std::vector<TPoint> CImage::DetectFacialFeatures() {
    // ZEVA_FEATURE_POINT_COUNT points, passed to the call as a ZEVA_Features that it fills in
    // place.
    std::vector<TPoint> points(ZEVA_FEATURE_POINT_COUNT, TPoint{0, 0});
    ZEVA_DetectFacialFeatures_C(ZEVA_ImageHandle(handle), reinterpret_cast<ZEVA_Features*>(points.data()), 0);
    return points;
}

std::vector<TPoint> CImage::DetectFacialFeaturesInRegion(const TFacePosition& face) {
    std::vector<TPoint> points(ZEVA_FEATURE_POINT_COUNT, TPoint{0, 0});
    TFacePosition position = face;
    ZEVA_DetectFacialFeaturesInRegion_C(ZEVA_ImageHandle(handle), &position,
                                        reinterpret_cast<ZEVA_Features*>(points.data()));
    return points;
}

ZEVA_FaceTemplate2 CImage::GetFaceTemplate() {
    ZEVA_FaceTemplate2 result{};
    ZEVA_GetFaceTemplate(ZEVA_ImageHandle(handle), &result);
    return result;
}

ZEVA_FaceTemplate2 CImage::GetFaceTemplateInRegion(const TFacePosition& face) {
    ZEVA_FaceTemplate2 result{};
    ZEVA_GetFaceTemplateInRegion(ZEVA_ImageHandle(handle), &face, &result);
    return result;
}

ZEVA_FaceTemplate2 CImage::GetFaceTemplateUsingEyes(const std::vector<TPoint>& eyes) {
    // at() throws std::out_of_range when fewer than two eyes are given.
    const TPoint pair[2] = {eyes.at(0), eyes.at(1)};
    ZEVA_FaceTemplate2 result{};
    ZEVA_GetFaceTemplateUsingEyes(ZEVA_ImageHandle(handle), pair, &result);
    return result;
}

// Returns the save status.
int CImage::Save(std::string path) { return SaveImageToFile_C(ZEVA_ImageHandle(handle), path.c_str(), 0); }
