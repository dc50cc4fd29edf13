// IP cameras against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_grabs.h"
#include "camera/camera_table.h"
#include "camera/curl_library.h"
#include "camera/http_test_server.h"
#include "camera/ip_camera.h"
#include "library_test.h"
#include "temp_files.h"
#include "zeva.h"

namespace {

using camtest::Clock;
using camtest::Connection;
using camtest::GrabJpeg;
using camtest::kOpenTimeout;
using camtest::TestHttpServer;
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

// Gives elapsed wall time as a double so a timing check can compare it against a fractional bound
// such as 3.0 seconds.
double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Streams the frames in turn, `interval` apart, then holds the connection
// open without sending until the server stops or the camera closes.
TestHttpServer::Handler Streaming(std::vector<Bytes> frames, milliseconds interval = milliseconds(5),
                                  bool loop = false) {
    // The frames are captured by value, so each connection the server runs has its own copy, and
    // the handler outlives the caller's vector.
    return [frames, interval, loop](Connection& c) {
        // A connection that yields no request, or whose stream head fails to send, gets nothing
        // more.
        if (c.ReadRequest().empty() || !c.SendStreamHead()) return;
        // With loop false the frames go out once; with loop true they repeat until the server
        // stops, so a camera opened late still finds frames coming.
        do {
            for (const Bytes& f : frames) {
                // A failed send, for example after the camera closed, ends the handler at once
                // instead of sleeping on.
                if (!c.SendPart(f)) return;
                std::this_thread::sleep_for(interval);
            }
        } while (loop && !c.stopping());
        // Holding after the last frame leaves it as the newest frame, which is why a test can wait
        // until the last frame appears and then grab it again.
        c.Hold();
    };
}

// Polls until the grab status is `want`; one that never comes ends the
// test by ctest's timeout.
void WaitForGrabStatus(ZEVA_CameraHandle cam, int want) {
    // The comma expression runs GrabJpeg on every pass, so each comparison sees a freshly filled
    // status, with 5 ms between tries.
    for (int status = 0; GrabJpeg(cam, &status), status != want;) std::this_thread::sleep_for(milliseconds(5));
}

// A port with nothing listening on it.
int ClosedPort() {
    // Stopping the probe gives up the port it was handed, so nothing listens there afterwards;
    // another process could take the port in between, so the result holds only for a short while.
    TestHttpServer probe([](Connection&) {}, 0);
    const int port = probe.port();
    probe.Stop();
    return port;
}

// Reads the size and then the RGB24 copy; the mirror test indexes the result as (y*w+x)*3+c, which
// takes rows of 3*w bytes with no padding (9216 bytes for 64x48).
std::vector<uint8_t> Pixels(ZEVA_ImageHandle h, int* w, int* hgt) {
    ZEVA_GetImageWidth(h, w);
    ZEVA_GetImageHeight(h, hgt);
    int size = 0;
    ZEVA_GetImageBufferSize(h, &size, ZEVA_LAYOUT_RGB24);
    // A size query that leaves size at 0 gives an empty vector, and the copy then has nothing to
    // fill.
    std::vector<uint8_t> px(static_cast<size_t>(size));
    ZEVA_SaveImageToBuffer(h, px.data(), ZEVA_LAYOUT_RGB24);
    return px;
}

class IPCamera : public LibraryTest {};

TEST_F(IPCamera, LiveStreamGivesEachFrameByteForByte) {
    const std::vector<Bytes> frames = {camtest::EncodeJpeg(64, 48, 1), camtest::EncodeJpeg(64, 48, 2),
                                       camtest::EncodeJpeg(64, 48, 3)};
    // 20 ms between frames lets the camera see the three frames in turn rather than only the last.
    TestHttpServer server(Streaming(frames, milliseconds(20)));
    // Proxy variables of the environment are not followed.
    setenv("http_proxy", "http://127.0.0.1:1", 1);
    setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
    ZEVA_CameraHandle cam = -1;
    const int opened =
        ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, server.url().c_str(), nullptr, nullptr, kOpenTimeout, &cam);
    // The variables are removed right after the open, so later tests run without the unreachable
    // proxy on port 1.
    unsetenv("http_proxy");
    unsetenv("ALL_PROXY");
    ASSERT_EQ(opened, ZEVA_SUCCESS);
    EXPECT_EQ(cam, 0);
    // Streaming starts before the first grab, so that grab may already hold any of the three
    // frames.
    const Bytes first = GrabJpeg(cam);
    EXPECT_TRUE(first == frames[0] || first == frames[1] || first == frames[2]);
    // The last frame comes, and stays: grabbing twice gives the same bytes.
    while (GrabJpeg(cam) != frames[2]) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_TRUE(GrabJpeg(cam) == frames[2]);

    // Both grabs come after the last frame has arrived and stayed, so the plain and mirrored
    // images decode the same bytes.
    ZEVA_ImageHandle plain = 0, mirrored = 0;
    ASSERT_EQ(ZEVA_GrabFrame(cam, &plain), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_GrabFrameMirrored(cam, &mirrored), ZEVA_SUCCESS);
    int w = 0, h = 0, mw = 0, mh = 0;
    const auto a = Pixels(plain, &w, &h);
    const auto b = Pixels(mirrored, &mw, &mh);
    ASSERT_EQ(w, 64);
    ASSERT_EQ(h, 48);
    ASSERT_EQ(mw, w);
    ASSERT_EQ(mh, h);
    bool same = true;
    // Pixel x of the plain image must equal pixel w-1-x of the mirrored one in every row and
    // channel; with w=64, x=0 pairs with 63, and rows keep their order.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                same = same && a[(size_t(y) * w + x) * 3 + c] == b[(size_t(y) * w + (w - 1 - x)) * 3 + c];
    EXPECT_TRUE(same);
    ZEVA_FreeImage(plain);
    ZEVA_FreeImage(mirrored);
    EXPECT_EQ(ZEVA_CloseVideoCamera(cam), ZEVA_SUCCESS);
    // A second close finds the slot already free and is refused, and a grab on the freed handle
    // gives no bytes.
    EXPECT_EQ(ZEVA_CloseVideoCamera(cam), ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(GrabJpeg(cam).size(), 0u);
}

// With w=1, w-1-x equals x for the only column, so mirroring must leave the frame unchanged; this
// is the edge case of the column swap.
TEST_F(IPCamera, MirroredGrabOfOnePixelWideFrame) {
    TestHttpServer server(Streaming({camtest::EncodeJpeg(1, 16, 4)}));
    ZEVA_CameraHandle cam = -1;
    ASSERT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, server.url().c_str(), nullptr, nullptr, kOpenTimeout, &cam),
              ZEVA_SUCCESS);
    ZEVA_ImageHandle plain = 0, mirrored = 0;
    ASSERT_EQ(ZEVA_GrabFrame(cam, &plain), ZEVA_SUCCESS);
    ASSERT_EQ(ZEVA_GrabFrameMirrored(cam, &mirrored), ZEVA_SUCCESS);
    int w = 0, h = 0;
    // w and h are written by both calls; the comparison only needs the last values.
    EXPECT_EQ(Pixels(plain, &w, &h), Pixels(mirrored, &w, &h));
    EXPECT_EQ(w, 1);
    ZEVA_FreeImage(plain);
    ZEVA_FreeImage(mirrored);
    EXPECT_EQ(ZEVA_CloseVideoCamera(cam), ZEVA_SUCCESS);
}

// Servers that never deliver a frame: the status, and that it comes at once
// (the open's time-out lies beyond ctest's limit for the test).
TEST_F(IPCamera, FailedStreamsAreReportedAtOnce) {
    // Each case is a server that misbehaves in its own way; the expected status is either a
    // library code or a raw libcurl code.
    struct Case {
        const char* name;
        TestHttpServer::Handler handler;
        int status;
    };
    const Bytes half = camtest::EncodeJpeg(32, 32, 5);
    const std::vector<Case> cases = {
        {"closes without answering", [](Connection& c) { c.ReadRequest(); }, 52 /* CURLE_GOT_NOTHING */},
        {"headers then close",
         [](Connection& c) {
             if (!c.ReadRequest().empty()) c.SendStreamHead();
         },
         ZEVA_E_STREAM_CLOSED},
        {"ends inside the first frame",
         [half](Connection& c) {
             if (c.ReadRequest().empty() || !c.SendStreamHead()) return;
             // Half the frame's bytes go out, and then the handler returns, so the connection
             // closes partway through the first frame.
             c.Send(half.data(), half.size() / 2);
         },
         ZEVA_E_STREAM_CLOSED},
        {"not found",
         [](Connection& c) {
             // A 404 with an empty body is reported as a closed stream, not as a distinct HTTP
             // error.
             if (!c.ReadRequest().empty()) c.Send("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
         },
         ZEVA_E_STREAM_CLOSED},
    };
    // Each case gets its own server, destroyed at the end of its pass.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server(c.handler);
        ZEVA_CameraHandle cam = -1;
        EXPECT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, server.url().c_str(), nullptr, nullptr, kOpenTimeout, &cam),
                  c.status);
        // A failed open leaves the caller's handle at -1.
        EXPECT_EQ(cam, -1);
    }
    // The port comes from a stopped probe, so the open meets a refused connection.
    const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/video";
    ZEVA_CameraHandle cam = -1;
    EXPECT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, closed.c_str(), nullptr, nullptr, kOpenTimeout, &cam),
              7 /* CURLE_COULDNT_CONNECT */);
    // Other protocols are refused by the transfer library.
    for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1:1/x", "gopher://127.0.0.1:1/x"})
        EXPECT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, url, nullptr, nullptr, kOpenTimeout, &cam),
                  1 /* CURLE_UNSUPPORTED_PROTOCOL */)
            << url;
}

// Whether something accepts connections on 127.0.0.1:port.
bool Listening(int port) {
    // SOCK_CLOEXEC keeps this descriptor out of any program started by exec; a failed socket call
    // gives -1, connect then fails, and the result is false.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    // On loopback, a connect with no listener is refused at once, so polling with this does not
    // stall.
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// openssl's own test server on 127.0.0.1:port for two connections, with the
// certificate and key of `dir`, its output dropped; its process id, or -1.
// It ends with this process too, whatever ends it (a crash, ctest's limit):
// never a server left behind that nothing stops.
pid_t StartTlsServer(int port, const std::string& dir) {
    // These strings live in this frame, which the child shares after the fork, so the c_str
    // pointers in argv stay valid until execvp copies them.
    const std::string accept = "127.0.0.1:" + std::to_string(port), cert = dir + "/cert.pem", key = dir + "/key.pem";
    // -naccept 2 makes s_server exit after serving two connections; -quiet cuts its chatter, and
    // the output is dropped in any case.
    const char* argv[] = {"openssl",      "s_server", "-quiet",     "-naccept", "2",         "-accept",
                          accept.c_str(), "-cert",    cert.c_str(), "-key",     key.c_str(), nullptr};
    // The parent's id is taken before the fork, so the child can tell whether its parent is still
    // the same process.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    // The parent returns the child's id, or -1 when fork failed.
    if (pid != 0) return pid < 0 ? -1 : pid;
    // The child: only calls safe after a fork of a process with threads.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    // stdin, stdout and stderr all point at /dev/null, so the server neither reads the test's
    // input nor writes into its log.
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0)
        _exit(127);
    // execvp looks up openssl on PATH and returns only on failure; 127 is the shell's usual status
    // for a command that could not run.
    execvp(argv[0], const_cast<char* const*>(argv));
    _exit(127);
}

// A TLS server with a self-signed certificate (openssl's own test server,
// which runs until the test ends it): the camera refuses it.
TEST_F(IPCamera, HttpsCertificatesAreVerified) {
    // An empty name means the directory could not be made.
    const std::string dir = MakeTempDir("zeva-camera-tls");
    ASSERT_FALSE(dir.empty());
    const std::string made = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                             "-subj /CN=127.0.0.1 -days 1 -keyout " + dir + "/key.pem -out " + dir +
                             "/cert.pem >/dev/null 2>&1";
    // A non-zero status covers both a missing tool and a failed command; the directory is removed
    // before skipping.
    if (std::system(made.c_str()) != 0) {
        std::system(("rm -rf '" + dir + "'").c_str());
        GTEST_SKIP() << "no openssl tool";
    }
    // A free port is borrowed for s_server to bind.
    const int port = ClosedPort();
    const pid_t server = StartTlsServer(port, dir);
    // EXPECT rather than ASSERT lets the directory cleanup at the end still run.
    EXPECT_GT(server, 0) << "cannot start openssl s_server";
    // Until it listens, however long its start takes; one that ends first
    // fails the test.
    bool ended = server <= 0;
    while (!ended && !Listening(port)) {
        // WNOHANG returns the child's id only once it has exited, and that call also reaps it.
        ended = waitpid(server, nullptr, WNOHANG) == server;
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_FALSE(ended) << "openssl s_server ended before it listened";
    if (!ended) {
        ZEVA_CameraHandle cam = -1;
        const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/video";
        EXPECT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, url.c_str(), nullptr, nullptr, kOpenTimeout, &cam),
                  60 /* CURLE_PEER_FAILED_VERIFICATION */);
        EXPECT_EQ(cam, -1);
        // The camera uses fewer connections than -naccept 2 allows, so the server is ended here,
        // and waitpid reaps it.
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    // The certificate and key are removed whatever the checks found.
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A time-out below 4 seconds means 3; an open waits that long for a server
// that sends nothing (however busy the machine, not less) and takes no slot.
TEST_F(IPCamera, SilentServerTimesOutOnTimeAndFreesItsSlot) {
    // Each pair is the seconds passed in and the duration expected back; on failure the input is
    // printed.
    for (const std::pair<int, int>& seconds : {std::pair<int, int>{-5, 3}, {0, 3}, {3, 3}, {4, 4}, {60, 60}})
        EXPECT_EQ(CameraTimeout(seconds.first), std::chrono::seconds(seconds.second)) << seconds.first;
    // The silent server reads the request and holds the connection without ever answering.
    TestHttpServer silent([](Connection& c) {
        c.ReadRequest();
        c.Hold();
    });
    const auto start = Clock::now();
    ZEVA_CameraHandle cam = -1;
    // A time-out of 0 becomes 3 seconds, following the table above.
    EXPECT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, silent.url().c_str(), nullptr, nullptr, 0, &cam),
              ZEVA_E_STREAM_TIMEOUT);
    // Only the lower bound is checked; an open that hung would be ended by ctest's limit.
    EXPECT_GE(SecondsSince(start), 3.0);
    EXPECT_EQ(cam, -1);

    // Getting slot 0 here shows that the timed-out open took no slot.
    TestHttpServer live(Streaming({camtest::EncodeJpeg(16, 16, 6)}));
    ASSERT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, live.url().c_str(), nullptr, nullptr, kOpenTimeout, &cam),
              ZEVA_SUCCESS);
    EXPECT_EQ(cam, 0);
    EXPECT_EQ(ZEVA_CloseVideoCamera(cam), ZEVA_SUCCESS);
}

TEST_F(IPCamera, StreamEndedAfterOpenIsClosedForEveryGrab) {
    const Bytes frame = camtest::EncodeJpeg(32, 24, 7);
    std::atomic<bool> grabbed{false};
    TestHttpServer server([&](Connection& c) {
        // The server sends one whole frame and then waits for the test.
        if (c.ReadRequest().empty() || !c.SendStreamHead() || !c.SendPart(frame)) return;
        // once the test has the frame, the server goes away mid-frame
        if (c.HoldUntil(&grabbed)) c.Send(frame.data(), frame.size() / 2);
    });
    ZEVA_CameraHandle cam = -1;
    ASSERT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, server.url().c_str(), nullptr, nullptr, kOpenTimeout, &cam),
              ZEVA_SUCCESS);
    EXPECT_TRUE(GrabJpeg(cam) == frame);
    // Setting this releases HoldUntil, after which the server sends half a frame and returns,
    // closing the connection mid-frame.
    grabbed = true;
    // The closed connection is noticed asynchronously, so the test polls for the status instead of
    // checking once.
    WaitForGrabStatus(cam, ZEVA_E_STREAM_CLOSED);
    ZEVA_ImageHandle image = 0;
    // Once the stream has ended, decoding grabs also report it as closed instead of handing back
    // the last good frame.
    EXPECT_EQ(ZEVA_GrabFrame(cam, &image), ZEVA_E_STREAM_CLOSED);
    EXPECT_EQ(ZEVA_GrabFrameMirrored(cam, &image), ZEVA_E_STREAM_CLOSED);
    EXPECT_EQ(ZEVA_CloseVideoCamera(cam), ZEVA_SUCCESS);
}

TEST_F(IPCamera, BasicAuthenticationWithColonInPassword) {
    // Basic credentials join user and password with a colon, and only the first colon separates
    // them, so "pa:ss word" must arrive whole.
    const std::string expected = "Basic " + camtest::Base64("viewer:pa:ss word");
    const Bytes frame = camtest::EncodeJpeg(16, 16, 8);
    std::atomic<int> refused{0};
    TestHttpServer server([&](Connection& c) {
        // Requests are read one after another on the same connection; a 401 with Content-Length 0
        // leaves the connection open for the retry that carries credentials.
        for (std::string req = c.ReadRequest(); !req.empty(); req = c.ReadRequest()) {
            if (camtest::HeaderValue(req, "Authorization") != expected) {
                ++refused;
                if (!c.Send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n"
                            "Content-Length: 0\r\n\r\n"))
                    return;
                continue;
            }
            // Right credentials get the stream head and one frame, then a hold; the handler ends
            // either way.
            if (c.SendStreamHead() && c.SendPart(frame)) c.Hold();
            return;
        }
    });
    ZEVA_CameraHandle cam = -1;
    ASSERT_EQ(
        ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, server.url().c_str(), "viewer", "pa:ss word", kOpenTimeout, &cam),
        ZEVA_SUCCESS);
    EXPECT_GE(refused.load(), 1);  // the first request goes without credentials
    EXPECT_TRUE(GrabJpeg(cam) == frame);
    EXPECT_EQ(ZEVA_CloseVideoCamera(cam), ZEVA_SUCCESS);
    // Wrong credentials: the server keeps refusing and the stream ends.
    EXPECT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, server.url().c_str(), "viewer", "wrong", kOpenTimeout, &cam),
              ZEVA_E_STREAM_CLOSED);
}

TEST_F(IPCamera, ProxyAuthentication) {
    // The proxy password also contains a colon.
    const std::string expected = "Basic " + camtest::Base64("proxy-user:proxy:secret");
    const Bytes frame = camtest::EncodeJpeg(16, 16, 9);
    std::atomic<int> refused{0};
    std::atomic<bool> sawTarget{false};
    TestHttpServer proxy([&](Connection& c) {
        for (std::string req = c.ReadRequest(); !req.empty(); req = c.ReadRequest()) {
            // A request sent through a proxy carries the absolute URL in its request line, and
            // rfind at position 0 is a prefix test. Names under .invalid never resolve, so a
            // successful open shows that the proxy carried the request.
            if (req.rfind("GET http://camera.invalid/video ", 0) == 0) sawTarget = true;
            if (camtest::HeaderValue(req, "Proxy-Authorization") != expected) {
                ++refused;
                if (!c.Send("HTTP/1.1 407 Proxy Authentication Required\r\n"
                            "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n"))
                    return;
                continue;
            }
            if (c.SendStreamHead() && c.SendPart(frame)) c.Hold();
            return;
        }
    });
    EXPECT_EQ(ZEVA_SetHTTPProxy(nullptr, 1, nullptr, nullptr), ZEVA_E_BAD_ARGUMENT);
    // A host of 1025 characters is refused, as a null host is.
    EXPECT_EQ(ZEVA_SetHTTPProxy(std::string(1025, 'h').c_str(), 1, nullptr, nullptr), ZEVA_E_BAD_ARGUMENT);
    ASSERT_EQ(ZEVA_SetHTTPProxy("127.0.0.1", uint16_t(proxy.port()), "proxy-user", "proxy:secret"), ZEVA_SUCCESS);
    // Port 0 and null texts keep what is stored.
    ASSERT_EQ(ZEVA_SetHTTPProxy("127.0.0.1", 0, nullptr, nullptr), ZEVA_SUCCESS);
    // The port set before is still stored after the call with port 0.
    EXPECT_EQ(HTTPProxyPort, proxy.port());
    ZEVA_CameraHandle cam = -1;
    ASSERT_EQ(
        ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, "http://camera.invalid/video", nullptr, nullptr, kOpenTimeout, &cam),
        ZEVA_SUCCESS);
    EXPECT_TRUE(sawTarget.load());
    EXPECT_GE(refused.load(), 1);
    EXPECT_TRUE(GrabJpeg(cam) == frame);
    EXPECT_EQ(ZEVA_CloseVideoCamera(cam), ZEVA_SUCCESS);
    // Shutdown forgets the proxy.
    ZEVA_Finalize();
    // After shutdown the stored proxy name is gone and the port is back at 3128.
    EXPECT_EQ(HTTPProxyName, nullptr);
    EXPECT_EQ(HTTPProxyPort, 3128);
    // The library is started again so that the rest of the test run finds it running.
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
}

TEST_F(IPCamera, HandlesAreReusedHighestFirst) {
    TestHttpServer server(Streaming({camtest::EncodeJpeg(8, 8, 10)}));
    const std::string url = server.url();
    auto open = [&] {
        ZEVA_CameraHandle cam = -1;
        EXPECT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, url.c_str(), nullptr, nullptr, kOpenTimeout, &cam),
                  ZEVA_SUCCESS);
        return cam;
    };
    // With no camera open, the first open gets 0 and the next gets 1.
    EXPECT_EQ(open(), 0);
    EXPECT_EQ(open(), 1);
    EXPECT_EQ(ZEVA_CloseVideoCamera(0), ZEVA_SUCCESS);
    EXPECT_EQ(open(), 0);
    EXPECT_EQ(ZEVA_CloseVideoCamera(0), ZEVA_SUCCESS);
    EXPECT_EQ(ZEVA_CloseVideoCamera(1), ZEVA_SUCCESS);
    // With both 0 and 1 free, the open takes 1, so the higher free slot is used first.
    EXPECT_EQ(open(), 1);
    EXPECT_EQ(ZEVA_CloseVideoCamera(1), ZEVA_SUCCESS);

    // -1 is negative, 0 was just closed, 2 was never opened and 1000 is far out of range; close
    // refuses each with BAD_ARGUMENT, while the grabs report GENERAL.
    for (int h : {-1, 0, 2, 1000}) {
        ZEVA_ImageHandle image = 0;
        char* data = nullptr;
        int length = 0;
        EXPECT_EQ(ZEVA_CloseVideoCamera(h), ZEVA_E_BAD_ARGUMENT) << h;
        EXPECT_EQ(ZEVA_GrabFrame(h, &image), ZEVA_E_GENERAL) << h;
        EXPECT_EQ(ZEVA_GrabMJpegFrame(h, &data, &length), ZEVA_E_GENERAL) << h;
    }
    char* none = nullptr;
    // Freeing through a pointer that holds null succeeds and leaves it null, as a null argument
    // does.
    EXPECT_EQ(ZEVA_FreeMJpegFrame(&none), ZEVA_SUCCESS);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(ZEVA_FreeMJpegFrame(nullptr), ZEVA_SUCCESS);
}

TEST_F(IPCamera, ArgumentsOutOfLimits) {
    ZEVA_CameraHandle cam = -1;
    // The URL is over 2048 characters, and each 1025-character text is over the limit for user
    // names and passwords.
    const std::string longUrl = "http://127.0.0.1/" + std::string(2048, 'a');
    const std::string longText(1025, 'u');
    EXPECT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, "http://127.0.0.1/", nullptr, nullptr, 5, nullptr),
              ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, nullptr, nullptr, nullptr, 5, &cam), ZEVA_E_BAD_ARGUMENT);
    // A compression type of value 1 is refused.
    EXPECT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_VIDEOCOMPRESSIONTYPE(1), "http://127.0.0.1/", nullptr, nullptr, 5, &cam),
              ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, longUrl.c_str(), nullptr, nullptr, 5, &cam),
              ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, "http://127.0.0.1/", longText.c_str(), nullptr, 5, &cam),
              ZEVA_E_BAD_ARGUMENT);
    EXPECT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, "http://127.0.0.1/", nullptr, longText.c_str(), 5, &cam),
              ZEVA_E_BAD_ARGUMENT);
    // None of the refused opens wrote the handle.
    EXPECT_EQ(cam, -1);
    // The refused opens left no slot taken.
    TestHttpServer server(Streaming({camtest::EncodeJpeg(8, 8, 11)}));
    ASSERT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, server.url().c_str(), nullptr, nullptr, kOpenTimeout, &cam),
              ZEVA_SUCCESS);
    EXPECT_EQ(cam, 0);
    // The JPEG's length written over its address would spoil the address
    // (the copy lost, a wild pointer to free): refused, nothing written.
    union {
        char* data;
        int words[2];
    } both;
    both.data = nullptr;
    // With 8-byte pointers, words[1] occupies the upper half of data, so the length output
    // overlaps the address output.
    EXPECT_EQ(ZEVA_GrabMJpegFrame(cam, &both.data, &both.words[1]), ZEVA_E_BAD_ARGUMENT);
    // The pointer is still null, so the refused grab wrote nothing.
    EXPECT_EQ(both.data, nullptr);
}

// libcurl is loaded at the first open; without it opens fail clearly and
// take no slot, and the camera works once the library is there again.
TEST_F(IPCamera, OpenWithoutLibcurlReportsTheMissingLibrary) {
    TestHttpServer server(Streaming({camtest::EncodeJpeg(8, 8, 12)}));
    ZEVA_CameraHandle cam = -1;
    // No system has a library of this name, so loading it fails; nullptr then restores the default
    // name.
    set_curl_library_name("libcurl-not-installed.so.4");
    EXPECT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, server.url().c_str(), nullptr, nullptr, kOpenTimeout, &cam),
              ZEVA_E_MISSING_FILE);
    EXPECT_EQ(cam, -1);
    set_curl_library_name(nullptr);
    ASSERT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, server.url().c_str(), nullptr, nullptr, kOpenTimeout, &cam),
              ZEVA_SUCCESS);
    // Slot 0 shows that the failed open took none.
    EXPECT_EQ(cam, 0);
}

TEST_F(IPCamera, FrameOverTwoMebibytes) {
    // 0xFF 0xD8 starts a JPEG and 0xFF 0xD9 ends one; the frame is 2621442 bytes in all, past 2
    // MiB (2097152).
    Bytes big = {0xFF, 0xD8};
    big.resize((size_t(5) << 20) / 2, 0x42);  // 2.5 MiB without markers
    big.push_back(0xFF);
    big.push_back(0xD9);
    TestHttpServer server(Streaming({big}));
    ZEVA_CameraHandle cam = -1;
    ASSERT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, server.url().c_str(), nullptr, nullptr, kOpenTimeout, &cam),
              ZEVA_SUCCESS);
    // The whole oversized frame comes back byte for byte.
    EXPECT_TRUE(GrabJpeg(cam) == big);
    // Not a decodable picture: a decoding status and no handle left behind.
    ZEVA_ImageHandle image = 77;
    EXPECT_EQ(ZEVA_GrabFrame(cam, &image), ZEVA_E_READ_WRITE);
    EXPECT_EQ(image, 77u);
    ZEVA_ImageHandle next = 0;
    // The next image gets handle 0, so the failed decode left no image holding a slot.
    ASSERT_EQ(ZEVA_CreateEmptyImage(&next), ZEVA_SUCCESS);
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(ZEVA_CloseVideoCamera(cam), ZEVA_SUCCESS);
}

// The server streams until the test stops it: a shutdown that waited for the
// stream to end would not return within ctest's limit for the test.
TEST_F(IPCamera, ShutdownClosesOpenCameras) {
    // ended marks that the send loop has finished; peerGone records whether it finished because
    // the camera side closed and not because the server was stopping.
    std::atomic<bool> ended{false}, peerGone{false};
    const Bytes frame = camtest::EncodeJpeg(8, 8, 12);
    TestHttpServer server([&](Connection& c) {
        if (c.ReadRequest().empty() || !c.SendStreamHead()) return;
        while (c.SendPart(frame)) std::this_thread::sleep_for(milliseconds(5));
        peerGone = !c.stopping();
        ended = true;
    });
    ZEVA_CameraHandle cam = -1;
    ASSERT_EQ(ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, server.url().c_str(), nullptr, nullptr, kOpenTimeout, &cam),
              ZEVA_SUCCESS);
    // Shutdown happens with the camera still open, and no close is called before it.
    ZEVA_Finalize();
    // The camera's connection is closed: the server's next sends fail.
    while (!ended) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_TRUE(peerGone.load());
    // The library is started again for the grabs below.
    ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS);
    // Null output pointers are refused with BAD_ARGUMENT.
    EXPECT_EQ(ZEVA_GrabMJpegFrame(cam, nullptr, nullptr), ZEVA_E_BAD_ARGUMENT);
    char* data = nullptr;
    int length = 0;
    // After the restart the old handle is unknown and reports GENERAL.
    EXPECT_EQ(ZEVA_GrabMJpegFrame(cam, &data, &length), ZEVA_E_GENERAL);
}

// Several host threads open, grab and close cameras while frames stream.
TEST_F(IPCamera, ConcurrentOpenGrabClose) {
    // Two frames alternate every 2 ms and repeat until the server stops.
    const std::vector<Bytes> frames = {camtest::EncodeJpeg(32, 32, 13), camtest::EncodeJpeg(32, 32, 14)};
    TestHttpServer server(Streaming(frames, milliseconds(2), true), 200);
    const std::string url = server.url();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Four threads run six rounds each, which makes 24 opens with five grabs apiece.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round) {
                ZEVA_CameraHandle cam = -1;
                if (ZEVA_OpenIPVideoCamera(ZEVA_STREAM_MJPEG, url.c_str(), nullptr, nullptr, kOpenTimeout, &cam) !=
                    ZEVA_SUCCESS) {
                    ++failures;
                    continue;
                }
                for (int g = 0; g < 5; ++g) {
                    int status = 0;
                    const Bytes got = GrabJpeg(cam, &status);
                    // Either frame is a correct grab, since the two alternate on the stream.
                    if (status != ZEVA_SUCCESS || (got != frames[0] && got != frames[1])) ++failures;
                    ZEVA_ImageHandle image = 0;
                    // (g+t)%2 spreads decoding grabs across threads and rounds, so decodes run
                    // alongside raw grabs.
                    if ((g + t) % 2 == 0 && ZEVA_GrabFrame(cam, &image) == ZEVA_SUCCESS) ZEVA_FreeImage(image);
                    // Grabs on other handles race their closes: any status, never a crash.
                    GrabJpeg((cam + 1) % 4);
                }
                if (ZEVA_CloseVideoCamera(cam) != ZEVA_SUCCESS) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    // Every open, grab and close on a thread's own camera must have succeeded.
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
