// One IP camera's client: an HTTP or HTTPS GET whose body is a Motion JPEG
// stream, received by a transfer thread of its own. The last complete image
// stays available and can be grabbed at any time, as JPEG bytes or decoded
// into an image handle.
//
// A camera belongs to the process that opened it. A child of a fork gets a
// copy of the client but not its transfer thread: there the camera gives
// ZEVA_E_STREAM_CLOSED, and closing it neither joins nor touches the
// connection, which stays the parent's.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/curl_library.h"
#include "camera/mjpeg_markers.h"
#include "zeva.h"

// Proxy settings copied for one connection; an empty host means no proxy.
struct HTTPProxySettings {
    std::string host;
    uint16_t port = 0;
    bool hasUser = false;
    std::string user;
    std::string password;
};

class ipCam {
public:
    static constexpr size_t kMaxURLLength = 2048;
    static constexpr size_t kMaxCredentialLength = 1024;

    ipCam();
    ~ipCam();  // closes the camera
    ipCam(const ipCam&) = delete;
    ipCam& operator=(const ipCam&) = delete;

    // Starts the transfer and waits for the first complete image, at most
    // `timeout`. ZEVA_SUCCESS with the camera running; otherwise the camera
    // is closed and the status says why: ZEVA_E_BAD_ARGUMENT,
    // ZEVA_E_GENERAL (no thread), ZEVA_E_MISSING_FILE (no usable libcurl on
    // this system), a libcurl result code (positive),
    // ZEVA_E_SHORT_BUFFER (image too large), ZEVA_E_STREAM_CLOSED (the server
    // ended the stream first) or ZEVA_E_STREAM_TIMEOUT.
    int Open(int compression, const char* url, const char* user, const char* password,
             std::chrono::milliseconds timeout, const HTTPProxySettings& proxy);

    // Stops the transfer and joins the thread. Idempotent; safe from any
    // host thread, also while grabs on this camera run. For an inherited
    // camera it returns at once.
    void Close();

    // Opened by another process: this one is a child of a fork since, and
    // the transfer thread stayed in the parent. Such a client must never be
    // destroyed (its thread object is still joinable, and its locks may be
    // held by that thread): ReleaseIPCamera keeps it.
    bool inherited() const;

    // A copy of the latest image in new[] bytes.
    int GrabJpeg(char** data, int* length);
    // The latest image decoded into a new image handle.
    int GrabImage(ZEVA_ImageHandle* image);

    // Images published since open (for measurements).
    uint64_t frames_received() const { return framesReceived_.load(std::memory_order_relaxed); }

private:
    using Frame = std::shared_ptr<const std::vector<uint8_t>>;

    void StopAndJoin();  // with closeMutex_ held
    void ThreadFunction();
    size_t ParseMJPEG(const uint8_t* data, size_t size);
    void FillBuffer(const uint8_t* frame, size_t length);
    void SetError(int error);
    void MarkEnded();
    // The latest image, or the grab status when there is none to give.
    int LatestFrame(Frame& frame);

    friend struct ipCamCallbacks;

    // Latest complete image; replaced whole at each publication.
    std::mutex frameMutex_;
    Frame latest_;
    std::atomic<uint64_t> framesReceived_{0};

    // Error, end of the transfer and the open's wait share one mutex.
    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    int error_ = 0;
    bool ended_ = false;

    std::atomic<bool> running_{false};
    std::atomic<pid_t> owner_{0};  // the process that started the transfer
    std::unique_ptr<MjpegMarkerParser> parser_;

    // Sockets of the transfer, so that a close can wake a waiting transfer.
    std::mutex socketMutex_;
    std::vector<int> sockets_;

    std::mutex closeMutex_;  // serialises open's start and closes
    bool started_ = false;
    bool closed_ = false;
    std::thread thread_;
    const CurlLibrary* curl_ = nullptr;

    std::string url_, user_, password_;
    HTTPProxySettings proxy_;
    std::chrono::milliseconds timeout_{0};
};

// Closes the camera and drops the caller's share of it; a camera inherited
// across a fork is kept for the rest of the process instead of destroyed.
void ReleaseIPCamera(std::shared_ptr<ipCam> camera);

// The client operations by their library names.
int OpenIPCamera(int compression, const char* url, const char* user, const char* password, int timeoutSeconds,
                 ipCam* camera, const HTTPProxySettings& proxy);
int CloseIPCamera(ipCam* camera);
int GrabJpegFrameFromIPCamera(ipCam* camera, char** data, int* length);
int GrabFrameFromIPCamera(ipCam* camera, ZEVA_ImageHandle* image);

// A time-out below 4 seconds means 3 seconds.
std::chrono::milliseconds CameraTimeout(int seconds);
