// The image table, its reader-count protocol and the handles' grey copies.
#include "frame/image_table.h"

#include <condition_variable>
#include <new>
#include <vector>

#include "frame/globals.h"
#include "frame/unit_hooks.h"
#include "pool/never_destroyed.h"

namespace {

// Slot records indexed by handle; records are never removed while the
// library is initialised, so slot pointers stay put when the array grows.
zeva::NeverDestroyed<std::vector<ippiImgStruct*>> g_images;
std::vector<ippiImgStruct*>& Images = g_images.value;

// Threads inside a look-up, and writers (creation, freeing) waiting for
// them to leave; guarded by corvaneMutex_images.
int32_t images_being_read = 0;
int32_t writers_waiting = 0;
// Not condition_variable_any: its mutex is made on the heap as the library
// loads, memory that a host unloading the library would lose.
zeva::NeverDestroyed<std::condition_variable> g_table_changed;
std::condition_variable& table_changed = g_table_changed.value;

// Look-up sections this thread holds. A thread already inside one enters a
// nested one at once even when a writer waits: the writer waits for it.
thread_local int t_sections = 0;

// Creation and freeing wait until no look-up is in progress, and then make
// their change holding the table's lock, so no reader can enter. A waiting
// writer holds new readers back, so it waits only for the readers already
// inside, not for every reader that comes after it.
template <class Change>
void as_table_writer(Change&& change) {
    corvaneMutex* mutex = corvaneMutex_images;
    if (!mutex) {  // outside the initialised window: no other user
        change();
        return;
    }
    std::unique_lock<std::mutex> lock(mutex->native());
    ++writers_waiting;
    struct Leave {
        ~Leave() {
            --writers_waiting;
            table_changed.notify_all();
        }
    } leave;
    table_changed.wait(lock, [] { return images_being_read == 0; });
    change();
}

void release_slot_contents(ippiImgStruct& slot) {
    delete slot.image;
    slot.image = nullptr;
    delete slot.grey;
    slot.grey = nullptr;
    slot.free = true;
}

}  // namespace

void IncImagesReads() {
    corvaneMutex* mutex = corvaneMutex_images;
    if (!mutex) {
        ++images_being_read;
        ++t_sections;
        return;
    }
    std::unique_lock<std::mutex> lock(mutex->native());
    if (t_sections == 0) table_changed.wait(lock, [] { return writers_waiting == 0; });
    ++images_being_read;
    ++t_sections;
}

void DecImagesReads() {
    corvaneMutex::scoped_lock lock(corvaneMutex_images);
    --t_sections;
    if (--images_being_read == 0 && writers_waiting > 0) table_changed.notify_all();
}

int GetImagesReads() {
    corvaneMutex::scoped_lock lock(corvaneMutex_images);
    return images_being_read;
}

bool ValidImage(ZEVA_ImageHandle handle) { return GetIppiImage(handle) != nullptr; }

ippiImgStruct* GetIppiImage(ZEVA_ImageHandle handle) {
    if (handle >= Images.size()) return nullptr;
    ippiImgStruct* slot = Images[handle];
    return slot->free ? nullptr : slot;
}

namespace zeva {

ippiImgStruct* FindImage(ZEVA_ImageHandle handle) {
    ImageTableReader reader;
    return reader.find(handle);
}

bool FindImages(const ZEVA_ImageHandle* handles, ippiImgStruct** slots, size_t count) {
    ImageTableReader reader;
    for (size_t i = 0; i < count; ++i) {
        slots[i] = reader.find(handles[i]);
        if (!slots[i]) return false;
    }
    return true;
}

ippiImgStruct* FindImageForWriting(ZEVA_ImageHandle handle) {
    ippiImgStruct* slot = FindImage(handle);
    if (slot) DropGreyCopy(slot);
    return slot;
}

int CreateImageHandle(ZEVA_ImageHandle* handle, TIppiImageMode mode) {
    if (!handle) return ZEVA_E_BAD_ARGUMENT;
    return CreateImageHandle(handle, std::make_unique<TIppiImage>(mode));
}

int CreateImageHandle(ZEVA_ImageHandle* handle, std::unique_ptr<TIppiImage> image) {
    if (!handle || !image) return ZEVA_E_BAD_ARGUMENT;
    // Records are built outside the table's lock; only the bookkeeping runs inside.
    auto fresh_slot = std::make_unique<ippiImgStruct>();
    as_table_writer([&] {
        size_t index = 0;
        while (index < Images.size() && !Images[index]->free) ++index;
        if (index == Images.size()) {
            Images.push_back(fresh_slot.get());  // may throw before anything changed
            fresh_slot.release();
        }
        ippiImgStruct* slot = Images[index];
        slot->image = image.release();
        slot->grey = nullptr;
        slot->free = false;
        *handle = static_cast<ZEVA_ImageHandle>(index);
    });
    return ZEVA_SUCCESS;
}

void FreeImageHandle(ZEVA_ImageHandle handle) {
    TIppiImage* image = nullptr;
    TIppiImage* grey = nullptr;
    as_table_writer([&] {
        ippiImgStruct* slot = GetIppiImage(handle);
        if (!slot) return;
        image = slot->image;
        grey = slot->grey;
        slot->image = nullptr;
        slot->grey = nullptr;
        slot->free = true;
    });
    // The pixel buffers are released after the table's lock is given back.
    delete image;
    delete grey;
}

TIppiImage* GreyCopy(ippiImgStruct* slot) {
    corvaneMutex::scoped_lock lock(slot->mutex);
    if (!slot->grey) {
        auto grey = std::make_unique<TIppiImage>(TIM_GRAY_8U);
        grey->CopyFrom(*slot->image);
        if (slot->image->HasPixels() && !grey->HasPixels()) throw std::bad_alloc();
        slot->grey = grey.release();
    }
    return slot->grey;
}

void DropGreyCopy(ippiImgStruct* slot) {
    TIppiImage* grey;
    {
        corvaneMutex::scoped_lock lock(slot->mutex);
        grey = slot->grey;
        slot->grey = nullptr;
    }
    delete grey;
}

void ReplaceImage(ippiImgStruct* slot, std::unique_ptr<TIppiImage> image) {
    TIppiImage* old_image;
    TIppiImage* old_grey;
    {
        corvaneMutex::scoped_lock lock(slot->mutex);
        old_image = slot->image;
        old_grey = slot->grey;
        slot->image = image.release();
        slot->grey = nullptr;
    }
    delete old_image;
    delete old_grey;
}

size_t ImageTableLength() {
    ImageTableReader reader;
    return Images.size();
}

}  // namespace zeva

// Start-up: the table holds nothing after a load or a shutdown; empty it
// all the same.
void ImageTable_Reset() {
    zeva::ImageTableReader reader;
    for (ippiImgStruct* slot : Images) {
        release_slot_contents(*slot);
        delete slot;
    }
    std::vector<ippiImgStruct*>().swap(Images);
}

// Shutdown: free every handle, then release the slot records, so the next
// initialisation starts again at handle 0.
void ImageTable_FreeAll() {
    size_t n;
    {
        zeva::ImageTableReader reader;
        n = Images.size();
    }
    for (size_t h = 0; h < n; ++h) zeva::FreeImageHandle(static_cast<ZEVA_ImageHandle>(h));
    zeva::ImageTableReader reader;
    for (ippiImgStruct* slot : Images) {
        release_slot_contents(*slot);
        delete slot;
    }
    std::vector<ippiImgStruct*>().swap(Images);
}
