// Local-binary-pattern code images of the attribute crop.
#pragma once

#include <vector>

#include "attributes/filter_desc.h"
#include "attributes/image_buf.h"

// One filtered image: the code image with a replicated border of WNDX pixels
// on every side, and the description values the classifiers need.
struct Transformer16 {
    CodeImageBuf image;
    float scale = 0.f;
    int codes = 0;
    int wndx = 0;
};

// Circular LBP of a grey image (stride = width): `samples` bilinear samples
// on a circle of `radius`, bit k set when sample k is brighter than the
// centre.
void Calc_LBP_gender(const unsigned char* pixels, int* codes, int width, int height, int samples, float radius,
                     float startAngle, int unused);
int calcLBP16(const ByteImageBuf& in, int samples, float radius, float startAngle, CodeImageBuf& out);
int addBorder16(const CodeImageBuf& in, int border, CodeImageBuf& out);
int discretize16(const FloatImageBuf& in, int factor, CodeImageBuf& out);
// One Transformer16 per description, in order; the status of the first
// failing image call, else ZEVA_SUCCESS.
int filterImageByDescription16(const ByteImageBuf& in, const std::vector<FilterDesc>& descs,
                               std::vector<Transformer16>& out);
// Weights per feature point: the sum of wndx * wndx * codes.
int getFeatureLen16(const std::vector<Transformer16>& list);
