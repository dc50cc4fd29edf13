#include "camera/camera_table.h"

std::vector<CameraInfo*> Cameras;
std::map<std::string, int> VideoFormats;

char* HTTPProxyName = nullptr;
char* HTTPProxyUserName = nullptr;
char* HTTPProxyPassword = nullptr;
uint16_t HTTPProxyPort = kDefaultHTTPProxyPort;

void DeleteCamerasStructs() {
    for (CameraInfo* slot : Cameras) delete slot;
    Cameras.clear();
    VideoFormats.clear();
}

void ResetHTTPProxySettings() {
    delete[] HTTPProxyName;
    delete[] HTTPProxyUserName;
    delete[] HTTPProxyPassword;
    HTTPProxyName = HTTPProxyUserName = HTTPProxyPassword = nullptr;
    HTTPProxyPort = kDefaultHTTPProxyPort;
}
