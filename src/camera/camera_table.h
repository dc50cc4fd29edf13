// The process-wide camera table and the HTTP proxy settings that every
// camera connection reads when it starts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ipCam;

// One slot of the camera table. A slot is free while it has no client and
// an empty device name.
struct CameraInfo {
    bool opened = false;
    // Shared with the calls that use it, so a grab racing a close never
    // touches a freed client.
    std::shared_ptr<ipCam> camera;
    std::string deviceName;   // empty for IP cameras
};

// Guarded by corvaneMutex_camlib.
extern std::vector<CameraInfo*>& Cameras;
// Video formats known per device name.
extern std::map<std::string, int>& VideoFormats;

// Releases every slot record, empties the video-format map and the table.
// Shutdown closes every camera (CloseAllCameras) before it runs.
void DeleteCamerasStructs();

// Guarded by corvaneMutex_paramHTTPProxy. Texts are null until set.
constexpr uint16_t kDefaultHTTPProxyPort = 3128;
extern char* HTTPProxyName;
extern char* HTTPProxyUserName;
extern char* HTTPProxyPassword;
extern uint16_t HTTPProxyPort;

// Frees the three texts and restores the default port.
void ResetHTTPProxySettings();

struct HTTPProxySettings;
// A copy of the settings for one new connection, taken under
// corvaneMutex_paramHTTPProxy.
HTTPProxySettings ReadHTTPProxySettings();
