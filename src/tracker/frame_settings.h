// The parameters that locating and analysing one frame read, taken together
// at the start of the frame, so that the whole frame sees one parameter set:
// a reset or a parameter copy running meanwhile empties and refills the set,
// and reads in between would see missing names (zero values).
#pragma once

class TTracker;

struct FrameSettings {
    // Face location.
    bool handleArbitraryRotations = false;
    bool determineFaceRotationAngle = false;
    int internalResizeWidth = 0;
    int faceDetectionThreshold = 0;
    int detectFaceOnceEvery = 0;
    // Per-face analysis.
    int jitter = 0;  // "FacialFeatureJitterSuppression"
    bool recognizeFaces = false;
    bool detectEyes = false;
    bool detectFacialFeatures = false;
    bool detectGender = false;
    bool detectExpression = false;
    bool detectAge = false;
    bool detectAngles = false;
    bool detectLiveness = false;
    bool detectColor = false;
    bool detectAsianFeatures = false;
    bool suppressMisdetectedFaces = false;
    float facialFeatureDeviationThreshold = 0.0f;
    bool keepFaceImages = false;
};

// Reads the frame's settings from the tracker's parameters while holding its
// feed lock as reader: the reset and the parameter copy hold it as writer
// while they replace the set, so the settings come from one whole set.
FrameSettings ReadFrameSettings(TTracker& tracker);
