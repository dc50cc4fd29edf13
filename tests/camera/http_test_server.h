// A small HTTP server on 127.0.0.1 for the camera tests and benchmark: a
// listening thread on an ephemeral port and one thread per connection that
// runs the test's handler. It runs until its test stops it (Stop, or its
// destruction), however slow the machine: no wait in it has a time limit of
// its own, and each ends when the server stops or the peer closes. It takes
// up to a number of connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace camtest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A camera's time-out (seconds) for tests that do not measure one: far
// beyond ctest's limit for a test, so a slow machine never reaches it, and
// an open or a grab that waited for it would fail by ctest's timeout.
constexpr int kOpenTimeout = 3600;

// A w x h RGB JPEG whose pixels follow from seed (different seeds give
// different bytes).
inline std::vector<uint8_t> EncodeJpeg(int w, int h, int seed, int quality = 85) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t(w) * 3);
    while (c.next_scanline < c.image_height) {
        const int y = int(c.next_scanline);
        for (int x = 0; x < w; ++x) {
            row[x * 3 + 0] = uint8_t(x * 255 / std::max(1, w - 1));
            row[x * 3 + 1] = uint8_t(y * 255 / std::max(1, h - 1));
            row[x * 3 + 2] = uint8_t((seed * 37 + x / 8 * 11 + y / 8 * 7) & 0xFF);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> bytes(out, out + size);
    jpeg_destroy_compress(&c);
    std::free(out);
    return bytes;
}

inline std::string Base64(const std::string& in) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
        if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? abc[v & 63] : '=';
    }
    return out;
}

// The value of a header in a request head (name compared without case), or
// "" when absent.
inline std::string HeaderValue(const std::string& head, const std::string& name) {
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const size_t start = pos + 2;
        const size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && colon == name.size() &&
            std::equal(name.begin(), name.end(), line.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            return line.substr(v);
        }
        pos = end;
    }
    return "";
}

class TestHttpServer;

// One accepted connection, as the handler sees it.
class Connection {
public:
    Connection(int fd, TestHttpServer& server) : fd_(fd), server_(server) {}

    // The next request head (through the empty line), or "" when the peer
    // closed or the server is stopping.
    std::string ReadRequest();
    // False once the peer is gone or the server stops.
    bool Send(const void* data, size_t size);
    bool Send(const std::string& text) { return Send(text.data(), text.size()); }
    // Waits, sending nothing, until the server stops or the peer closes.
    void Hold() { HoldUntil(nullptr); }
    // The same, or until `go` is set: true for `go`.
    bool HoldUntil(const std::atomic<bool>* go);
    bool stopping() const;

    // Multipart stream head and one JPEG part.
    bool SendStreamHead() {
        return Send("HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n");
    }
    bool SendPart(const std::vector<uint8_t>& jpeg) {
        return Send("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
                    "\r\n\r\n") &&
               Send(jpeg.data(), jpeg.size()) && Send("\r\n");
    }

private:
    int fd_;
    TestHttpServer& server_;
    std::string pending_;
};

class TestHttpServer {
public:
    using Handler = std::function<void(Connection&)>;

    explicit TestHttpServer(Handler handler, int maxConnections = 64)
        : handler_(std::move(handler)), maxConnections_(maxConnections) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listen_, 16) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    ~TestHttpServer() { Stop(); }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            for (int fd : open_) shutdown(fd, SHUT_RDWR);
        }
        if (acceptor_.joinable()) acceptor_.join();
        for (std::thread& t : workers_)
            if (t.joinable()) t.join();
        workers_.clear();
        if (listen_ >= 0) close(listen_);
        listen_ = -1;
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "/video") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int connections() const { return accepted_.load(); }

    bool stopping() const { return stop_.load(); }

private:
    void AcceptLoop() {
        while (!stopping() && accepted_.load() < maxConnections_) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) {
                    close(fd);
                    break;
                }
                open_.push_back(fd);
            }
            ++accepted_;
            workers_.emplace_back([this, fd] {
                Connection c(fd, *this);
                handler_(c);
                std::lock_guard<std::mutex> lock(mutex_);
                open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
                close(fd);
            });
        }
    }

    Handler handler_;
    const int maxConnections_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::mutex mutex_;  // guards open_
    std::atomic<bool> stop_{false};
    std::vector<int> open_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

inline bool Connection::stopping() const { return server_.stopping(); }

inline std::string Connection::ReadRequest() {
    while (true) {
        const size_t end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = pending_.substr(0, end + 4);
            pending_.erase(0, end + 4);
            return head;
        }
        if (stopping()) return "";
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return "";
        pending_.append(buf, size_t(n));
    }
}

inline bool Connection::Send(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        if (stopping()) return false;
        pollfd w{fd_, POLLOUT, 0};
        if (poll(&w, 1, 20) <= 0) continue;
        const ssize_t n = send(fd_, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

inline bool Connection::HoldUntil(const std::atomic<bool>* go) {
    while (!stopping()) {
        if (go && go->load()) return true;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char buf[512];
            if (recv(fd_, buf, sizeof buf, 0) <= 0) return false;  // peer closed
        }
    }
    return false;
}

}  // namespace camtest
