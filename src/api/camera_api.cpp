// The camera family of the exported interface and the HTTP proxy setter.
// The table's mutex is held only for short steps: opening, closing (the
// join of the transfer thread) and grabbing all run outside it, on a client
// the call shares.

#include <cstring>
#include <memory>
#include <vector>

#include "camera/camera_table.h"
#include "camera/ip_camera.h"
#include "frame/export_guard.h"
#include "frame/globals.h"
#include "frame/overlap.h"
#include "frame/unit_hooks.h"
#include "zeva.h"

namespace {

constexpr size_t kMaxProxyText = 1024;

bool SlotIsFree(const CameraInfo& slot) { return !slot.opened && !slot.camera && slot.deviceName.empty(); }

// Reserves a slot for a client being opened: the free slot with the highest
// index, else a new one. Called with the table's mutex held.
int ReserveSlot(const std::shared_ptr<ipCam>& client) {
    for (int i = int(Cameras.size()) - 1; i >= 0; --i) {
        if (SlotIsFree(*Cameras[i])) {
            Cameras[i]->camera = client;
            return i;
        }
    }
    auto slot = std::make_unique<CameraInfo>();
    slot->camera = client;
    Cameras.push_back(slot.get());
    slot.release();
    return int(Cameras.size()) - 1;
}

// Ends the reservation of an open: marks the slot opened, or frees it. A
// shutdown in between has already emptied the table.
void SettleSlot(int index, const std::shared_ptr<ipCam>& client, bool opened) {
    corvaneMutex::scoped_lock lock(corvaneMutex_camlib);
    if (index >= int(Cameras.size()) || Cameras[index]->camera != client) return;
    if (opened) Cameras[index]->opened = true;
    else Cameras[index]->camera.reset();
}

int OpenIPVideoCamera(int compression, const char* url, const char* user, const char* password, int timeout,
                      ZEVA_CameraHandle* camera) {
    if (!camera) return ZEVA_E_BAD_ARGUMENT;
    auto client = std::make_shared<ipCam>();
    int index;
    {
        corvaneMutex::scoped_lock lock(corvaneMutex_camlib);
        index = ReserveSlot(client);
    }
    int status;
    try {
        status = client->Open(compression, url, user, password, CameraTimeout(timeout), ReadHTTPProxySettings());
    } catch (...) {
        SettleSlot(index, client, false);
        throw;
    }
    SettleSlot(index, client, status == ZEVA_SUCCESS);
    if (status == ZEVA_SUCCESS) *camera = index;
    return status;
}

// The client of an opened handle, else null.
std::shared_ptr<ipCam> OpenedCamera(ZEVA_CameraHandle handle) {
    corvaneMutex::scoped_lock lock(corvaneMutex_camlib);
    if (handle < 0 || handle >= int(Cameras.size()) || !Cameras[handle]->opened) return nullptr;
    return Cameras[handle]->camera;
}

int CloseVideoCamera(ZEVA_CameraHandle handle) {
    std::shared_ptr<ipCam> client;
    {
        corvaneMutex::scoped_lock lock(corvaneMutex_camlib);
        if (handle < 0 || handle >= int(Cameras.size()) || !Cameras[handle]->opened) return ZEVA_E_BAD_ARGUMENT;
        Cameras[handle]->opened = false;
        client.swap(Cameras[handle]->camera);
    }
    if (!client) return ZEVA_E_GENERAL;
    ReleaseIPCamera(std::move(client));  // joins the transfer thread, without the table's mutex
    return ZEVA_SUCCESS;
}

int GrabFrame(ZEVA_CameraHandle handle, ZEVA_ImageHandle* image) {
    if (!image) return ZEVA_E_BAD_ARGUMENT;
    std::shared_ptr<ipCam> client = OpenedCamera(handle);
    return client ? GrabFrameFromIPCamera(client.get(), image) : ZEVA_E_GENERAL;
}

int GrabFrameMirrored(ZEVA_CameraHandle handle, ZEVA_ImageHandle* image) {
    if (!image) return ZEVA_E_BAD_ARGUMENT;
    ZEVA_ImageHandle grabbed = 0;
    int status = GrabFrame(handle, &grabbed);
    if (status != ZEVA_SUCCESS) return status;
    int w = 0, h = 0, size = 0;
    std::vector<unsigned char> pixels;
    status = ZEVA_GetImageWidth(grabbed, &w);
    if (status == ZEVA_SUCCESS) status = ZEVA_GetImageHeight(grabbed, &h);
    if (status == ZEVA_SUCCESS) status = ZEVA_GetImageBufferSize(grabbed, &size, ZEVA_LAYOUT_RGB24);
    if (status == ZEVA_SUCCESS) {
        pixels.resize(size_t(size));
        status = ZEVA_SaveImageToBuffer(grabbed, pixels.data(), ZEVA_LAYOUT_RGB24);
    }
    ZEVA_FreeImage(grabbed);
    if (status != ZEVA_SUCCESS) return status;
    const size_t row = size_t(w) * 3;
    for (int y = 0; y < h && w > 1; ++y) {
        unsigned char* p = pixels.data() + size_t(y) * row;
        for (int a = 0, b = w - 1; a < b; ++a, --b)
            for (int c = 0; c < 3; ++c) std::swap(p[a * 3 + c], p[b * 3 + c]);
    }
    return ZEVA_LoadImageFromBuffer(image, pixels.data(), w, h, w * 3, ZEVA_LAYOUT_RGB24);
}

int GrabMJpegFrame(ZEVA_CameraHandle handle, char** data, int* length) {
    if (!data || !length) return ZEVA_E_BAD_ARGUMENT;
    // The address is written before the length: under it, the address
    // would be spoilt and the copy lost.
    if (zeva::ObjectsOverlap(data, length)) return ZEVA_E_BAD_ARGUMENT;
    std::shared_ptr<ipCam> client = OpenedCamera(handle);
    return client ? GrabJpegFrameFromIPCamera(client.get(), data, length) : ZEVA_E_GENERAL;
}

// Replaces a stored text with a new array of 1,024 characters and the NUL.
void StoreText(char*& stored, const char* text) {
    char* copy = new char[kMaxProxyText + 1];
    std::strncpy(copy, text, kMaxProxyText);
    copy[kMaxProxyText] = '\0';
    delete[] stored;
    stored = copy;
}

int SetHTTPProxy(const char* host, unsigned short port, const char* user, const char* password) {
    auto tooLong = [](const char* t) { return t && strnlen(t, kMaxProxyText + 1) > kMaxProxyText; };
    if (!host || tooLong(host) || tooLong(user) || tooLong(password)) return ZEVA_E_BAD_ARGUMENT;
    corvaneMutex::scoped_lock lock(corvaneMutex_paramHTTPProxy);
    StoreText(HTTPProxyName, host);
    if (port != 0) HTTPProxyPort = port;
    if (user) StoreText(HTTPProxyUserName, user);
    if (password) StoreText(HTTPProxyPassword, password);
    return ZEVA_SUCCESS;
}

}  // namespace

void InitializeCameraTransfers() {
    // Nothing until a camera is opened: libcurl is loaded then.
}

void CloseAllCameras() {
    std::vector<std::shared_ptr<ipCam>> clients;
    {
        corvaneMutex::scoped_lock lock(corvaneMutex_camlib);
        for (CameraInfo* slot : Cameras) {
            slot->opened = false;
            if (slot->camera) clients.push_back(std::move(slot->camera));
            slot->camera.reset();
        }
    }
    for (auto& client : clients) ReleaseIPCamera(std::move(client));
}

extern "C" ZEVA_API int ZEVA_InitializeCapturing(void) {
    return zeva::exported_call([] { return ZEVA_SUCCESS; });
}

extern "C" ZEVA_API int ZEVA_FinalizeCapturing(void) {
    return zeva::exported_call([] { return ZEVA_SUCCESS; });
}

extern "C" ZEVA_API int ZEVA_OpenIPVideoCamera(ZEVA_VIDEOCOMPRESSIONTYPE compression, const char* url,
                                               const char* user, const char* password, int timeout,
                                               ZEVA_CameraHandle* camera) {
    // A C host may pass any int here; it is read as one, since loading a
    // value outside the enumeration as the enumeration is undefined.
    int kind = 0;
    static_assert(sizeof kind == sizeof compression, "the compression type is passed as an int");
    std::memcpy(&kind, &compression, sizeof kind);
    return zeva::exported_call([&] { return OpenIPVideoCamera(kind, url, user, password, timeout, camera); });
}

extern "C" ZEVA_API int ZEVA_CloseVideoCamera(ZEVA_CameraHandle camera) {
    return zeva::exported_call([&] { return CloseVideoCamera(camera); });
}

extern "C" ZEVA_API int ZEVA_GrabFrame(ZEVA_CameraHandle camera, ZEVA_ImageHandle* image) {
    return zeva::exported_call([&] { return GrabFrame(camera, image); });
}

extern "C" ZEVA_API int ZEVA_GrabFrameMirrored(ZEVA_CameraHandle camera, ZEVA_ImageHandle* image) {
    return zeva::exported_call([&] { return GrabFrameMirrored(camera, image); });
}

extern "C" ZEVA_API int ZEVA_GrabMJpegFrame(ZEVA_CameraHandle camera, char** data, int* length) {
    return zeva::exported_call([&] { return GrabMJpegFrame(camera, data, length); });
}

extern "C" ZEVA_API int ZEVA_FreeMJpegFrame(char** data) {
    return zeva::guarded_call([&] {
        if (data) {
            delete[] *data;
            *data = nullptr;
        }
        return ZEVA_SUCCESS;
    });
}

extern "C" ZEVA_API int ZEVA_SetHTTPProxy(const char* host, unsigned short port, const char* user,
                                          const char* password) {
    return zeva::exported_call([&] { return SetHTTPProxy(host, port, user, password); });
}
