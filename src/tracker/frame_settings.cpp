/*
 * Copies every per-frame parameter from the tracker's parameter set into one FrameSettings value
 * while the feed lock is held as reader. Locating and analysing a frame then read plain fields
 * instead of looking up names while a reset or a copy may be refilling the set.
 */
#include "tracker/frame_settings.h"

#include "tracker/tracker.h"

FrameSettings ReadFrameSettings(TTracker& t) {
    // The lock is released when feed leaves scope, after the returned value is fully built.
    auto_rwlocker feed(t.mtxFeed, auto_rwlocker::reader);
    const ParameterSet& p = t.params;
    FrameSettings s;
    s.handleArbitraryRotations = p.get<bool>("HandleArbitraryRotations");
    s.determineFaceRotationAngle = p.get<bool>("DetermineFaceRotationAngle");
    s.internalResizeWidth = p.get<int>("InternalResizeWidth");
    s.faceDetectionThreshold = p.get<int>("FaceDetectionThreshold");
    s.detectFaceOnceEvery = p.get<int>("DetectFaceOnceEvery");
    s.jitter = p.get<int>("FacialFeatureJitterSuppression");
    s.recognizeFaces = p.get<bool>("RecognizeFaces");
    s.detectEyes = p.get<bool>("DetectEyes");
    s.detectFacialFeatures = p.get<bool>("DetectFacialFeatures");
    s.detectGender = p.get<bool>("DetectGender");
    s.detectExpression = p.get<bool>("DetectExpression");
    s.detectAge = p.get<bool>("DetectAge");
    s.detectAngles = p.get<bool>("DetectAngles");
    s.detectLiveness = p.get<bool>("DetectLiveness");
    s.detectColor = p.get<bool>("DetectColor");
    s.detectAsianFeatures = p.get<bool>("DetectAsianFeatures");
    s.suppressMisdetectedFaces = p.get<bool>("SuppressMisdetectedFaces");
    s.facialFeatureDeviationThreshold = p.get<float>("FacialFeatureDeviationThreshold");
    s.keepFaceImages = p.get<bool>("KeepFaceImages");
    return s;
}
