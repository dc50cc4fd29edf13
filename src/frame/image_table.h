// The image table: the process-wide array of image slots that image handles
// index. This header is the look-up interface for every unit that takes an
// image handle.
//
// Protocol. Looking a handle up raises a reader count for the moment of the
// check only (FindImage, FindImages, ImageTableReader); creating and freeing
// a handle waits until no look-up is in progress. The slot pointer a look-up
// returns stays valid until the handle is freed, and the image is used after
// the count has been lowered: the host must not free a handle, or write into
// it, while another call uses it.
//
// The cached grey copy. Each slot may hold a TIM_GRAY_8U copy of its image,
// shared by detection, features and templates (GreyCopy). Every operation
// that writes into a handle's image drops that copy first: look the handle
// up with FindImageForWriting (or call DropGreyCopy), or swap in a whole new
// image with ReplaceImage.
//
// Lock order: the table's lock (corvaneMutex_images) is never held while a
// slot's mutex is taken; none of these functions returns holding a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "frame/locks.h"
#include "image/ippi_image.h"
#include "zeva.h"
#include "zeva.hpp"

// One image slot, owned by the table. The record stays in the table after
// its handle is freed, so that a later creation can reuse the handle.
struct ippiImgStruct {
    TIppiImage* image = nullptr;  // owned; non-null while the handle is valid
    TIppiImage* grey = nullptr;   // owned cached TIM_GRAY_8U copy, or null
    bool free = true;             // true once the handle has been freed
    corvaneMutex mutex;           // guards making and dropping the grey copy
};

// ---- raw protocol steps (prefer the zeva:: helpers below): IncImagesReads,
// DecImagesReads, GetImagesReads, ValidImage and GetIppiImage, exported for
// C++ hosts and declared in zeva.hpp.

namespace zeva {

// A reader section of the table: the count is raised on construction and
// lowered by release() or the destructor. Use it when several checks (or a
// value read) must happen inside one section.
class ImageTableReader {
public:
    ImageTableReader() { IncImagesReads(); }
    ~ImageTableReader() { release(); }
    ImageTableReader(const ImageTableReader&) = delete;
    ImageTableReader& operator=(const ImageTableReader&) = delete;

    // The slot of a valid handle, else null.
    ippiImgStruct* find(ZEVA_ImageHandle handle) const { return GetIppiImage(handle); }
    void release() {
        if (active_) {
            active_ = false;
            DecImagesReads();
        }
    }

private:
    bool active_ = true;
};

// Looks one handle up (a whole reader section). Null when the handle is out
// of range or freed.
ippiImgStruct* FindImage(ZEVA_ImageHandle handle);

// Looks count handles up in one reader section; slots[i] receives the slot
// of handles[i]. Returns false (slots then unspecified) when any is invalid.
bool FindImages(const ZEVA_ImageHandle* handles, ippiImgStruct** slots, size_t count);

// FindImage, then drops the handle's grey copy, ready for a write into
// slot->image. Null when the handle is invalid.
ippiImgStruct* FindImageForWriting(ZEVA_ImageHandle handle);

// Creates a handle holding an empty image (0 x 0) of the given mode, reusing
// the lowest free handle. Returns ZEVA_SUCCESS, or ZEVA_E_BAD_ARGUMENT for a
// null pointer. Waits while look-ups are in progress.
int CreateImageHandle(ZEVA_ImageHandle* handle, TIppiImageMode mode = TIM_RGB_8U);

// Creates a handle holding the given image (non-null), which the table then
// owns. Lets a loader build its image first and create no handle on failure.
int CreateImageHandle(ZEVA_ImageHandle* handle, std::unique_ptr<TIppiImage> image);

// Releases the image and grey copy of a valid handle and marks its slot
// free; does nothing for an invalid handle.
void FreeImageHandle(ZEVA_ImageHandle handle);

// The slot's grey copy, made from the image now if there is none (under the
// slot's mutex). Throws std::bad_alloc when the copy cannot be allocated.
TIppiImage* GreyCopy(ippiImgStruct* slot);

// Drops the slot's grey copy, under the slot's mutex.
void DropGreyCopy(ippiImgStruct* slot);

// Puts a new image into the slot in place of the old one (destroyed) and
// drops the grey copy. For operations that build their result separately.
void ReplaceImage(ippiImgStruct* slot, std::unique_ptr<TIppiImage> image);

// Number of slot records (valid or free). For tests and diagnostics.
size_t ImageTableLength();

}  // namespace zeva
