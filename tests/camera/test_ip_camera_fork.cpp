// A host that forks while an IP camera is open (pre-forking servers,
// Python's multiprocessing): the camera stays the parent's. In the child,
// whose copy of the camera has no transfer thread, grabs report the stream
// as ended, closing and shutting down return at once, and no copy of the
// connection is left; the parent goes on receiving frames.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_grabs.h"
#include "camera/http_test_server.h"
#include "host/host_children.h"
#include "library_test.h"
#include "zeva.h"

namespace {

using camtest::Clock;
using camtest::TestHttpServer;
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

// Whether a socket of this process is connected to 127.0.0.1:port.
bool ConnectedTo(int port) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
            found = true;
    }
    closedir(dir);
    return found;
}

// The child's side; the exit code names the first step that went wrong.
[[noreturn]] void UseInheritedCamera(ZEVA_CameraHandle cam, const TestHttpServer& server, bool closeFirst) {
    int status = 0;
    camtest::GrabJpeg(cam, &status);
    if (status != ZEVA_E_STREAM_CLOSED) ::_exit(1);
    ZEVA_ImageHandle image = 0;
    if (ZEVA_GrabFrame(cam, &image) != ZEVA_E_STREAM_CLOSED) ::_exit(2);
    if (ZEVA_GrabFrameMirrored(cam, &image) != ZEVA_E_STREAM_CLOSED) ::_exit(2);
    if (ConnectedTo(server.port())) ::_exit(3);
    // ThreadSanitizer ends a child of a process with threads as soon as it
    // starts one: a camera of the child's own needs a transfer thread. And
    // AddressSanitizer's allocator (clang 14's) holds no lock across fork:
    // a new thread of the child, whose first allocation takes a lock of
    // it, waits for ever when the parent's transfer thread held that lock
    // at the fork (seen once in a few hundred runs).
    if (!host_children::kThreadSanitizer && !host_children::kAddressSanitizer) {
        ZEVA_CameraHandle own = -1;
        if (ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, server.url().c_str(), nullptr, nullptr, camtest::kOpenTimeout,
                                   &own) != ZEVA_SUCCESS ||
            own == cam)
            ::_exit(4);
        camtest::GrabJpeg(own, &status);
        if (status != ZEVA_SUCCESS || ZEVA_CloseVideoCamera(own) != ZEVA_SUCCESS) ::_exit(5);
    }
    if (closeFirst && (ZEVA_CloseVideoCamera(cam) != ZEVA_SUCCESS || ZEVA_CloseVideoCamera(cam) != ZEVA_E_BAD_ARGUMENT))
        ::_exit(6);
    ::_exit(ZEVA_Finalize() == ZEVA_SUCCESS ? 0 : 7);
}

class IPCameraFork : public LibraryTest {};

TEST_F(IPCameraFork, ChildGetsAClosedCameraAndTheParentGoesOnStreaming) {
    const struct {
        const char* child;
        bool closeFirst;
    } cases[] = {
        {"closes the camera, then shuts the library down", true},
        {"shuts the library down with the camera open", false},
    };
    // Two frames in turn, 1 ms apart: a grab that gives other bytes than
    // the one before has a new frame, and the transfer thread is busy (its
    // locks held now and then) when the test forks.
    const std::vector<Bytes> frames = {camtest::EncodeJpeg(32, 24, 21), camtest::EncodeJpeg(32, 24, 22)};
    const TestHttpServer::Handler stream = [&frames](camtest::Connection& c) {
        if (c.ReadRequest().empty() || !c.SendStreamHead()) return;
        for (size_t i = 0; c.SendPart(frames[i % 2]); ++i) std::this_thread::sleep_for(milliseconds(1));
    };
    if (host_children::kSanitizerBuild)
        std::printf("under the sanitizers the child opens no camera of its own (see UseInheritedCamera)\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.child);
        TestHttpServer server(stream);
        ZEVA_CameraHandle cam = -1;
        ASSERT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, server.url().c_str(), nullptr, nullptr,
                                         camtest::kOpenTimeout, &cam),
                  ZEVA_SUCCESS);
        int status = 0;
        Bytes last = camtest::GrabJpeg(cam, &status);
        ASSERT_EQ(status, ZEVA_SUCCESS);

        std::fflush(stdout);  // nothing buffered for the child to repeat
        const auto forked = Clock::now();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) UseInheritedCamera(cam, server, c.closeFirst);
        // A child that waits for the parent's transfer thread hangs: the
        // test then ends by ctest's timeout.
        EXPECT_EQ(host_children::WaitForChild(child), "");
        std::printf("the child %s: done in %.1f ms\n", c.child,
                    std::chrono::duration<double, std::milli>(Clock::now() - forked).count());

        // The parent's stream goes on: new frames keep coming.
        int changes = 0;
        while (changes < 5) {
            const Bytes next = camtest::GrabJpeg(cam, &status);
            ASSERT_EQ(status, ZEVA_SUCCESS);
            if (next != last) ++changes;
            last = next;
            std::this_thread::sleep_for(milliseconds(2));
        }
        EXPECT_TRUE(ConnectedTo(server.port()));
        EXPECT_EQ(ZEVA_CloseVideoCamera(cam), ZEVA_SUCCESS);
    }
}

}  // namespace
