// Facial attributes of a tracked face as a text of items, with age, smile,
// eyes open and liveness optionally smoothed over the camera's stored frames.
#pragma once

#include <cstdint>
#include <string>

#include "tracker/camera_data.h"
#include "tracker/face_struct.h"

class TTracker;

// The identifier of the face asked about and the camera whose stored frames
// are searched. It decides which faces of a stored frame are the same face:
// by identity ID every face carrying the ID (in sequence ID order), by
// sequence ID the face stored under it.
template <id_type Kind>
struct attributes_wrapper {
    const int64_t& id;
    const CameraData& camera;

    template <class F>
    void forEachMatch(const FrameMap& frame, F&& visit) const {
        if (Kind == ID_IDENTITY) {
            for (const auto& entry : frame)
                if (entry.second && entry.second->ID == id) visit(*entry.second);
        } else {
            auto entry = frame.find(id);
            if (entry != frame.end() && entry->second) visit(*entry->second);
        }
    }
};

// Builds the text for `names` (item names joined by ";") into `buffer` of
// `size` bytes. The caller holds the camera's history as reader. Nothing is
// written unless the whole text is built and fits.
template <class Wrapper>
int GetFacialAttribute(const FaceStruct& face, TTracker& tracker, const Wrapper& wrapper, const char* names,
                       char* buffer, const int64_t& size);

// The number formats of the text: general notation with `digits`
// significant digits, "nan" for a value that is not a number.
std::string FormatAttributeNumber(float value, int digits);

// The weighted means of the smoothing. A ratio 0/0 (scale 0 and no
// difference, or all weights underflowed) counts as 0.
float BilateralWeight(float value, float reference, float spatial, float k, float temporal);
float LowValueWeightedMean(const float* values, size_t n, float alpha);
// Expected age from the 8 age-group values; 0 when they sum to 0.
float ExpectedAge(const float* groups);
