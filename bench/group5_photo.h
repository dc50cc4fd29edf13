// The benchmarks' photo: group5.jpg (five faces) from the shared folder,
// scaled to the size a benchmark needs. Uses the C interface only, so that
// a benchmark built against another tree's libzeva.so can use it too.
// The library must be initialised.
#pragma once

#include <string>
#include <vector>

#include "zeva.h"

// group5.jpg scaled to exactly w x h, into a new image handle the caller
// frees; false, with no handle, when the photo is missing or the scaling
// fails.
inline bool group5_scaled(int w, int h, ZEVA_ImageHandle* out) {
    ZEVA_ImageHandle photo = 0, scaled = 0;
    const std::string path = std::string(ZEVA_SHARED_DIR) + "/testdata/group5.jpg";
    int pw = 0, ph = 0, sw = 0, sh = 0;
    const bool good =
        ZEVA_LoadImageFromFile(&photo, path.c_str()) == ZEVA_SUCCESS && ZEVA_GetImageWidth(photo, &pw) == 0 &&
        ZEVA_GetImageHeight(photo, &ph) == 0 && ZEVA_CreateEmptyImage(&scaled) == ZEVA_SUCCESS &&
        ZEVA_ResizeImageXY(photo, scaled, (w + 0.5) / pw, (h + 0.5) / ph) == ZEVA_SUCCESS &&
        ZEVA_GetImageWidth(scaled, &sw) == 0 && ZEVA_GetImageHeight(scaled, &sh) == 0 && sw == w && sh == h;
    ZEVA_FreeImage(photo);
    if (good)
        *out = scaled;
    else
        ZEVA_FreeImage(scaled);
    return good;
}

// The same as host RGB rows; empty on failure.
inline std::vector<unsigned char> group5_rgb(int w, int h) {
    std::vector<unsigned char> rgb;
    ZEVA_ImageHandle scaled = 0;
    if (group5_scaled(w, h, &scaled)) {
        rgb.resize(size_t(w) * size_t(h) * 3);
        if (ZEVA_SaveImageToBuffer(scaled, rgb.data(), ZEVA_LAYOUT_RGB24) != 0) rgb.clear();
        ZEVA_FreeImage(scaled);
    }
    return rgb;
}
