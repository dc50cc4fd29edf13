// A host that ends its process while a thread opens HTTPS cameras: the
// transfer threads may be anywhere in OpenSSL (loading the certificate
// store, a handshake) when exit's handlers run, and nothing they use may be
// freed under them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "camera/http_test_server.h"
#include "host/host_children.h"
#include "zeva.h"

namespace {

constexpr const char* kChildVariable = "ZEVA_TEST_HTTPS_EXIT";
constexpr const char* kTestName = "IPCameraExit.ProcessEndsCleanlyWhileHttpsCamerasOpen";

// The child's side. The value is "URL DELAY_MS HOW": a thread opens and
// closes a camera on URL over and over, and after the delay the process
// ends, by main's return or by exit() from another thread.
[[noreturn]] void RunChild(const std::string& value) {
    char url[256] = {};
    int delay = 0;
    char how[16] = {};
    if (std::sscanf(value.c_str(), "%255s %d %15s", url, &delay, how) != 3) std::_Exit(2);
    ZEVA_Initialize();
    const std::string address = url;
    const auto openAndClose = [address] {
        ZEVA_CameraHandle cam = -1;
        if (ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, address.c_str(), nullptr, nullptr, camtest::kOpenTimeout, &cam) ==
            ZEVA_SUCCESS)
            ZEVA_CloseVideoCamera(cam);
    };
    // Under ThreadSanitizer the transfer library is loaded before the race:
    // exit runs its dependencies' destructors after a load on another
    // thread under the loader's lock, which ThreadSanitizer does not see.
    if (host_children::kThreadSanitizer) openAndClose();
    std::thread([openAndClose] {
        for (;;) openAndClose();
    }).detach();
    if (std::string(how) == "thread") {
        std::thread([delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            std::exit(0);
        }).detach();
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::exit(0);  // as main's return does
}

TEST(IPCameraExit, ProcessEndsCleanlyWhileHttpsCamerasOpen) {
    if (const char* value = std::getenv(kChildVariable)) RunChild(value);

    // A server that accepts and closes at once: every open loads the
    // certificate store and starts a handshake, the window in which exit
    // used to free OpenSSL's state under the transfer thread.
    camtest::TestHttpServer server([](camtest::Connection&) {}, 1 << 20);
    ASSERT_GT(server.port(), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/video";
    // Children four at a time, ending 50-240 ms after their camera thread
    // began, half of them by exit() from another thread. 30 of them; 12
    // under ThreadSanitizer, where exit waits for the start-up work to
    // finish building the models, seconds of processor time each (four
    // such children beside a suite run on every core took more than a
    // minute).
    constexpr int kChildren = host_children::kThreadSanitizer ? 12 : 30;
    std::vector<std::string> values;
    for (int i = 0; i < kChildren; ++i)
        values.push_back(url + " " + std::to_string(50 + i * 190 / (kChildren - 1)) + (i % 2 ? " thread" : " main"));
    const std::vector<std::string> failures = host_children::RunTestChildren(kTestName, kChildVariable, values, 4);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kChildren << " failed, first: " << failures[0];
}

}  // namespace
