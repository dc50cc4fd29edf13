#include "camera/ip_camera.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "camera/curl_library.h"
#include "camera/transfer_sockets.h"
#include "frame/image_files.h"
#include "frame/image_table.h"
#include "pool/never_destroyed.h"

namespace {

constexpr ZEVA_ImageHandle kNoHandle = 0xFFFFFFFFu;

bool LongerThan(const char* text, size_t limit) { return text && strnlen(text, limit + 1) > limit; }

// Cameras closed in a child of the fork that copied them; see ipCam::inherited.
struct KeptCameras {
    std::mutex mutex;
    std::vector<std::shared_ptr<ipCam>> cameras;
};
zeva::NeverDestroyed<KeptCameras> g_kept;

}  // namespace

// libcurl's callbacks: C function pointers that forward to the camera.
struct ipCamCallbacks {
    static size_t Write(char* data, size_t size, size_t count, void* user) {
        return static_cast<ipCam*>(user)->ParseMJPEG(reinterpret_cast<const uint8_t*>(data), size * count);
    }

    // Aborts a transfer that the camera no longer wants, even while no data
    // arrives (libcurl calls it at least once a second).
    static int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<ipCam*>(user)->running_.load() ? 0 : 1;
    }

    // The transfer's sockets are kept so that a close can shut them down and
    // wake a transfer that waits for a silent server.
    static curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
        ipCam* cam = static_cast<ipCam*>(user);
        std::lock_guard<std::mutex> lock(cam->socketMutex_);
        if (!cam->running_.load()) return CURL_SOCKET_BAD;
        const int fd = open_transfer_socket(address->family, address->socktype, address->protocol);
        if (fd < 0) return CURL_SOCKET_BAD;
        try {
            cam->sockets_.push_back(fd);
        } catch (...) {
            close_transfer_socket(fd);
            return CURL_SOCKET_BAD;
        }
        return fd;
    }

    static int CloseSocket(void* user, curl_socket_t fd) {
        ipCam* cam = static_cast<ipCam*>(user);
        std::lock_guard<std::mutex> lock(cam->socketMutex_);
        auto& s = cam->sockets_;
        s.erase(std::remove(s.begin(), s.end(), int(fd)), s.end());
        return close_transfer_socket(fd);
    }
};

std::chrono::milliseconds CameraTimeout(int seconds) {
    return std::chrono::seconds(seconds < 4 ? 3 : seconds);
}

ipCam::ipCam() = default;

ipCam::~ipCam() { Close(); }

int ipCam::Open(int compression, const char* url, const char* user, const char* password,
                std::chrono::milliseconds timeout, const HTTPProxySettings& proxy) {
    if (!url || LongerThan(url, kMaxURLLength) || LongerThan(user, kMaxCredentialLength) ||
        LongerThan(password, kMaxCredentialLength) || compression != ZEVA_STREAM_MJPEG)
        return ZEVA_E_BAD_ARGUMENT;
    {
        std::lock_guard<std::mutex> once(closeMutex_);
        if (closed_) return ZEVA_E_STREAM_CLOSED;  // closed before it started
        if (started_) return ZEVA_E_GENERAL;       // one open per record
        curl_ = curl_library();
        if (!curl_) return ZEVA_E_MISSING_FILE;  // no usable libcurl on this system
        started_ = true;
        url_ = url;
        user_ = user ? user : "";
        password_ = password ? password : "";
        proxy_ = proxy;
        timeout_ = timeout;
        parser_ = std::make_unique<MjpegMarkerParser>([this](const uint8_t* f, size_t n) { FillBuffer(f, n); });
        running_ = true;
        owner_ = getpid();
        try {
            thread_ = std::thread([this] { ThreadFunction(); });
        } catch (...) {
            running_ = false;
            return ZEVA_E_GENERAL;
        }
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status;
    {
        std::unique_lock<std::mutex> lock(stateMutex_);
        stateChanged_.wait_until(lock, deadline, [&] { return error_ != 0 || ended_ || frames_received() > 0; });
        if (error_ != 0) status = error_;
        else if (frames_received() > 0) return ZEVA_SUCCESS;
        else if (ended_) status = ZEVA_E_STREAM_CLOSED;
        else status = ZEVA_E_STREAM_TIMEOUT;
    }
    Close();
    return status;
}

void ipCam::Close() {
    // No lock of an inherited camera is taken: the parent's thread may have
    // held it at the fork. Nor are its sockets shut down: the child closed
    // its copies at the fork, and the numbers may name its own files since.
    if (inherited()) return;
    std::lock_guard<std::mutex> once(closeMutex_);
    closed_ = true;
    StopAndJoin();
}

void ipCam::StopAndJoin() {
    running_ = false;
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        for (int fd : sockets_) shutdown(fd, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    parser_.reset();
    Frame last;
    {
        std::lock_guard<std::mutex> lock(frameMutex_);
        last.swap(latest_);
    }
}

void ipCam::ThreadFunction() {
    CURLcode result = CURLE_FAILED_INIT;
    if (CURL* curl = curl_->easy_init()) {
        const long timeoutMs = long(timeout_.count());
        curl_->easy_setopt(curl, CURLOPT_URL, url_.c_str());
        curl_->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_->easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        if (!user_.empty() || !password_.empty()) {
            // Given apart, so that a password may contain ':'.
            curl_->easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
            curl_->easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
        }
        curl_->easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
        if (proxy_.host.empty()) {
            // An empty proxy keeps libcurl from taking one from the environment.
            curl_->easy_setopt(curl, CURLOPT_PROXY, "");
        } else {
            curl_->easy_setopt(curl, CURLOPT_PROXY, proxy_.host.c_str());
            curl_->easy_setopt(curl, CURLOPT_PROXYPORT, long(proxy_.port));
            curl_->easy_setopt(curl, CURLOPT_NOPROXY, "");
            curl_->easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
            if (proxy_.hasUser) {
                curl_->easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy_.user.c_str());
                curl_->easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy_.password.c_str());
            }
        }
        curl_->easy_setopt(curl, CURLOPT_HEADER, 1L);  // headers pass through the marker scan
        curl_->easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_->easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs > 1000 ? timeoutMs - 1000 : timeoutMs);
        curl_->easy_setopt(curl, CURLOPT_WRITEFUNCTION, &ipCamCallbacks::Write);
        curl_->easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_->easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_->easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &ipCamCallbacks::Progress);
        curl_->easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        curl_->easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &ipCamCallbacks::OpenSocket);
        curl_->easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
        curl_->easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &ipCamCallbacks::CloseSocket);
        curl_->easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
        result = curl_->easy_perform(curl);
        curl_->easy_cleanup(curl);
    }
    // A transfer stopped by a close, or by the scan (which stored its own
    // status), is no failure of the transfer.
    if (result != CURLE_OK && result != CURLE_WRITE_ERROR && running_.load()) SetError(int(result));
    MarkEnded();
}

size_t ipCam::ParseMJPEG(const uint8_t* data, size_t size) {
    if (!running_.load()) return 0;
    try {
        if (parser_->Feed(data, size)) return size;
        SetError(ZEVA_E_SHORT_BUFFER);
    } catch (...) {
        SetError(ZEVA_E_GENERAL);
    }
    return 0;
}

void ipCam::FillBuffer(const uint8_t* frame, size_t length) {
    Frame next = std::make_shared<const std::vector<uint8_t>>(frame, frame + length);
    {
        std::lock_guard<std::mutex> lock(frameMutex_);
        latest_.swap(next);
    }
    // The previous image is released here, outside the lock.
    if (framesReceived_.fetch_add(1, std::memory_order_relaxed) == 0) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        stateChanged_.notify_all();
    }
}

void ipCam::SetError(int error) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (error_ == 0) error_ = error;
    stateChanged_.notify_all();
}

void ipCam::MarkEnded() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    ended_ = true;
    stateChanged_.notify_all();
}

bool ipCam::inherited() const {
    const pid_t owner = owner_.load();
    return owner != 0 && owner != getpid();
}

int ipCam::LatestFrame(Frame& frame) {
    // The stream of an inherited camera goes on in the parent only: for
    // this process it has ended.
    if (inherited()) return ZEVA_E_STREAM_CLOSED;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (ended_) return ZEVA_E_STREAM_CLOSED;
    }
    std::lock_guard<std::mutex> lock(frameMutex_);
    if (!latest_) return ZEVA_E_GENERAL;
    frame = latest_;
    return ZEVA_SUCCESS;
}

int ipCam::GrabJpeg(char** data, int* length) {
    if (!data || !length) return ZEVA_E_BAD_ARGUMENT;
    Frame frame;
    const int status = LatestFrame(frame);
    if (status != ZEVA_SUCCESS) return status;
    // The image is copied outside the lock: the transfer never waits for it.
    char* copy = new (std::nothrow) char[frame->size()];
    if (!copy) return ZEVA_E_GENERAL;
    std::memcpy(copy, frame->data(), frame->size());
    *data = copy;
    *length = int(frame->size());
    return ZEVA_SUCCESS;
}

int ipCam::GrabImage(ZEVA_ImageHandle* image) {
    if (!image) return ZEVA_E_BAD_ARGUMENT;
    Frame frame;
    int status = LatestFrame(frame);
    if (status != ZEVA_SUCCESS) return status;
    ZEVA_ImageHandle handle = kNoHandle;
    status = _ZEVA_LoadImageFromPngOrJpgBuffer(&handle, frame->data(), int(frame->size()), false);
    if (status != ZEVA_SUCCESS) {
        // A frame that does not decode leaves no handle behind.
        if (handle != kNoHandle) zeva::FreeImageHandle(handle);
        return status;
    }
    *image = handle;
    return ZEVA_SUCCESS;
}

void ReleaseIPCamera(std::shared_ptr<ipCam> camera) {
    if (!camera) return;
    if (!camera->inherited()) {
        camera->Close();
        return;
    }
    KeptCameras& kept = g_kept.value;
    std::lock_guard<std::mutex> lock(kept.mutex);
    try {
        kept.cameras.push_back(std::move(camera));
    } catch (...) {
        // No room in the list (the push left the share with us): a share
        // that is never freed keeps the client instead.
        (void)new (std::nothrow) std::shared_ptr<ipCam>(std::move(camera));
    }
}

int OpenIPCamera(int compression, const char* url, const char* user, const char* password, int timeoutSeconds,
                 ipCam* camera, const HTTPProxySettings& proxy) {
    if (!camera) return ZEVA_E_BAD_ARGUMENT;
    return camera->Open(compression, url, user, password, CameraTimeout(timeoutSeconds), proxy);
}

int CloseIPCamera(ipCam* camera) {
    if (camera) camera->Close();
    return 0;
}

int GrabJpegFrameFromIPCamera(ipCam* camera, char** data, int* length) {
    return camera ? camera->GrabJpeg(data, length) : ZEVA_E_GENERAL;
}

int GrabFrameFromIPCamera(ipCam* camera, ZEVA_ImageHandle* image) {
    return camera ? camera->GrabImage(image) : ZEVA_E_GENERAL;
}
