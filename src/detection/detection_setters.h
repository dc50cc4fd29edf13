// Detection parameter setters for the library-wide values (context 0) and
// for contexts, shared by the interface and the tracker.
#pragma once

// InternalResizeWidth below 20, or a context that does not exist:
// ZEVA_E_BAD_ARGUMENT with nothing stored.
int SetFaceDetectionParameters(bool HandleArbitraryRotations, bool DetermineFaceRotationAngle,
                               int InternalResizeWidth, int context);
// Threshold levels at or below 0, or a context that does not exist:
// ZEVA_E_BAD_ARGUMENT with nothing stored.
int SetFaceDetectionThreshold(int Threshold1, int Threshold2, int context);
// The threshold level (Threshold1) of a public detection threshold.
int ThresholdLevelOf(int FaceDetectionThreshold);
