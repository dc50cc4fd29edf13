// The process-wide camera table and the HTTP proxy settings that every
// camera connection reads when it starts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class ipCam;

// One slot of the camera table. A slot is free while it has no client and
// an empty device name.
struct CameraInfo {
    bool opened = false;
    ipCam* camera = nullptr;  // owned by the camera family
    std::string deviceName;   // empty for IP cameras
};

// Guarded by corvaneMutex_camlib.
extern std::vector<CameraInfo*> Cameras;
// Video formats known per device name.
extern std::map<std::string, int> VideoFormats;

// Releases every slot record (an open camera's client and transfer thread
// are not touched), empties the video-format map and the table.
void DeleteCamerasStructs();

// Guarded by corvaneMutex_paramHTTPProxy. Texts are null until set.
constexpr uint16_t kDefaultHTTPProxyPort = 3128;
extern char* HTTPProxyName;
extern char* HTTPProxyUserName;
extern char* HTTPProxyPassword;
extern uint16_t HTTPProxyPort;

// Frees the three texts and restores the default port.
void ResetHTTPProxySettings();
