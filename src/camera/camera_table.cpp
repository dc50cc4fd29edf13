/*
 * Defines the process-wide camera table and the HTTP proxy settings, together with their cleanup
 * and a reader that copies the proxy settings for a new connection.
 */
#include "camera/camera_table.h"

#include "camera/ip_camera.h"
#include "frame/globals.h"
#include "pool/never_destroyed.h"

namespace {
zeva::NeverDestroyed<std::vector<CameraInfo*>> g_cameras;
zeva::NeverDestroyed<std::map<std::string, int>> g_videoFormats;
}  // namespace
std::vector<CameraInfo*>& Cameras = g_cameras.value;
std::map<std::string, int>& VideoFormats = g_videoFormats.value;

char* HTTPProxyName = nullptr;
char* HTTPProxyUserName = nullptr;
char* HTTPProxyPassword = nullptr;
uint16_t HTTPProxyPort = kDefaultHTTPProxyPort;

void DeleteCamerasStructs() {
    for (CameraInfo* slot : Cameras) delete slot;
    // Swapping with an empty vector also gives back the capacity, which clear() would keep.
    std::vector<CameraInfo*>().swap(Cameras);
    VideoFormats.clear();
}

void ResetHTTPProxySettings() {
    delete[] HTTPProxyName;
    delete[] HTTPProxyUserName;
    delete[] HTTPProxyPassword;
    // Resetting to null means a second reset deletes nothing twice and readers see the settings as
    // unset.
    HTTPProxyName = HTTPProxyUserName = HTTPProxyPassword = nullptr;
    HTTPProxyPort = kDefaultHTTPProxyPort;
}

HTTPProxySettings ReadHTTPProxySettings() {
    HTTPProxySettings settings;
    corvaneMutex::scoped_lock lock(corvaneMutex_paramHTTPProxy);
    // The port is copied only together with a host; without a host the default settings are
    // returned.
    if (HTTPProxyName) {
        settings.host = HTTPProxyName;
        settings.port = HTTPProxyPort;
    }
    if (HTTPProxyUserName) {
        settings.hasUser = true;
        settings.user = HTTPProxyUserName;
        // A user with no password gets an empty password.
        settings.password = HTTPProxyPassword ? HTTPProxyPassword : "";
    }
    return settings;
}
