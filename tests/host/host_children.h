// What the host tests that run the library in child processes share: the
// picture they work on and a wait for a child that cannot hang the suite.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "zeva.h"

namespace host_children {

// A photo of one face that comes with the repository.
inline const char* Picture() { return ZEVA_SOURCE_DIR "/examples/astronaut.png"; }

// The number of faces found, or -1 when detection fails.
inline int DetectFaces(ZEVA_ImageHandle image) {
    int count = 0;
    TFacePosition faces[16];
    return ZEVA_DetectMultipleFaces(image, &count, faces, int(sizeof faces)) == ZEVA_SUCCESS ? count : -1;
}

// Waits for the child; one still running after `limit` is killed. Returns a
// description of how it ended: "" for exit code 0.
inline std::string WaitForChild(pid_t child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        if (ended < 0) return "cannot wait for the child";
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return "still running after " + std::to_string(limit.count()) + " ms, killed";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return "exit code " + std::to_string(WEXITSTATUS(status));
    return "";
}

}  // namespace host_children
