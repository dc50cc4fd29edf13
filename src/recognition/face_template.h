// Face templates computed from an image: the face found (or given), its 70
// points fitted (or given), the 96 x 96 crop cut and the recognition
// network run over it. `image` is a host image, `grey` its TIM_GRAY_8U copy;
// points are in picture coordinates of both.
#pragma once

#include "image/ippi_image.h"
#include "zeva.h"

// The template of the face with these points; count 70 for a full point
// set, 2 when only the eye centres (points 0 and 1) mean anything. When
// cropHandle is given it receives a new image handle holding the crop;
// pointsCopy receives the points unchanged. Statuses: ZEVA_SUCCESS,
// ZEVA_E_BAD_ARGUMENT (points so far apart that no sane crop holds them),
// ZEVA_E_MODEL (no recognition weights), or the status of a crop handle
// that could not be created (the template is written all the same).
int GetFaceTemplateUsingFeatures_CNN(TIppiImage& image, TIppiImage& grey, const ZEVA_Features& points,
                                     ZEVA_FaceTemplate2& result, int count, unsigned int* cropHandle,
                                     ZEVA_Features* pointsCopy);
// Detects the first face with the library-wide settings and computes its
// template; the detector's status (ZEVA_E_SMALL_IMAGE, ZEVA_E_NO_FACE)
// leaves the record untouched.
int GetFaceTemplate_CNN(TIppiImage& image, TIppiImage& grey, ZEVA_FaceTemplate2& result);
// The template of the face at the position (no detection).
int GetFaceTemplateInRegion_CNN(TIppiImage& image, TIppiImage& grey, TFacePosition position,
                                ZEVA_FaceTemplate2& result);
