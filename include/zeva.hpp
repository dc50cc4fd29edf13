// Zeva face-analysis library: the C++ interface for hosts written in C++.
//
// Beside the flat C interface of zeva.h the library exports families of
// plain functions with C++ linkage (their parameter types are part of their
// exported names, so the 8-bit and float forms of one operation coexist).
// They work on caller-owned memory given by pointers and row steps, keep no
// state, need no ZEVA_Initialize and return an int status (0 on success).
//
// Every exported declaration carries ZEVA_CXX_API and starts on the line
// that names it: the export check of the build reads this file.
#ifndef ZEVA_HPP
#define ZEVA_HPP

#include "zeva.h"

#if defined(ZEVA_BUILDING_LIBRARY)
#define ZEVA_CXX_API __attribute__((visibility("default")))
#else
#define ZEVA_CXX_API
#endif

// ------------------------------------------------------------------ pixel primitives: channels, copies, conversions
// Steps count bytes for 8-bit images and elements for float images (except
// AddFloat, whose steps count bytes). Pixels are interleaved.

// In place: exchanges channels 0 and 2; c must be 3 or 4, else -3.
ZEVA_CXX_API int ZEVA_SwapRedAndBlueChannels(unsigned char* data, int step, int w, int h, int c);
ZEVA_CXX_API int SwapChannels13I(unsigned char* data, int step, int w, int h, int c);
// Copy with channels 0 and 2 exchanged; c must be 3 or 4, else -3.
ZEVA_CXX_API int SwapChannels13(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int w, int h,
                                int c);
// srcDst = min(255, src + srcDst), w * c values a row.
ZEVA_CXX_API int Add(const unsigned char* src, int srcStep, unsigned char* srcDst, int srcDstStep, int w, int h, int c);
// srcDst += src, w floats a row; steps in bytes.
ZEVA_CXX_API int AddFloat(const float* src, int srcStep, float* srcDst, int srcDstStep, int w, int h);
// Grey byte from channels 0..2: (313524 p0 + 615514 p1 + 119537 p2) >> 20.
ZEVA_CXX_API int ColorToGray(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int w, int h,
                             int pixelStride);
// The same with the caller's three weights (in 20-bit fixed point, truncated).
ZEVA_CXX_API int ColorToGray(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int w, int h,
                             int pixelStride, const float* weights);
ZEVA_CXX_API int ConvertUCharToFloat(const unsigned char* src, int srcStep, float* dst, int dstStep, int w, int h,
                                     int c);
ZEVA_CXX_API int Copy(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int w, int h, int c);
ZEVA_CXX_API int Copy(const float* src, int srcStep, float* dst, int dstStep, int w, int h, int c);
// Copies channels 0..2 of 3- or 4-byte pixels; never writes an alpha byte.
ZEVA_CXX_API int CopyWithoutAlpha(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int w, int h,
                                  int srcHasAlpha, int dstHasAlpha);
// One-channel source row into every dstPixelStride-th destination byte.
ZEVA_CXX_API int CopyChannel(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int w, int h,
                             int dstPixelStride);
ZEVA_CXX_API int SetChannel(unsigned char value, unsigned char* dst, int dstStep, int w, int h, int pixelStride);
ZEVA_CXX_API int Separate(const unsigned char* src, int srcStep, unsigned char* const* chans, int chanStep, int w,
                          int h, int c);
ZEVA_CXX_API int Separate(const float* src, int srcStep, float* const* chans, int chanStep, int w, int h, int c);
ZEVA_CXX_API int Collect(const unsigned char* const* chans, int chanStep, unsigned char* dst, int dstStep, int w, int h,
                         int c);
ZEVA_CXX_API int Collect(const float* const* chans, int chanStep, float* dst, int dstStep, int w, int h, int c);
// Clears hist[0..255], then counts the bytes of the w x h image.
ZEVA_CXX_API int Histogram(const unsigned char* src, int srcStep, int* hist, int w, int h);
ZEVA_CXX_API int AbsVect(float* data, int n);
// dst row i, pixel j = src row j, pixel i; c is 1, 3 or 4 (else nothing).
ZEVA_CXX_API int Transpose(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int srcWidth,
                           int srcHeight, int c);

// ------------------------------------------------------------------ pixel primitives: borders and mirroring
// The source lands at (left, top); every other destination pixel becomes
// value (channels values). Margins, sizes and steps that do not fit give -3.
ZEVA_CXX_API int CopyConstBorder(const unsigned char* src, int srcStep, int srcWidth, int srcHeight, unsigned char* dst,
                                 int dstStep, int dstWidth, int dstHeight, int left, int top,
                                 const unsigned char* value, int channels);
ZEVA_CXX_API int CopyConstBorder(const int* src, int srcStep, int srcWidth, int srcHeight, int* dst, int dstStep,
                                 int dstWidth, int dstHeight, int left, int top, const int* value, int channels);
// Destination pixel (x, y) = source pixel clamped to the source.
ZEVA_CXX_API int CopyReplicateBorder(const unsigned char* src, int srcStep, int srcWidth, int srcHeight,
                                     unsigned char* dst, int dstStep, int dstWidth, int dstHeight, int left, int top,
                                     int pixelBytes);
ZEVA_CXX_API int CopyReplicateBorder(const float* src, int srcStep, int srcWidth, int srcHeight, float* dst,
                                     int dstStep, int dstWidth, int dstHeight, int left, int top, int channels);
// H mirrors left-right, V top-bottom. Copying forms need separate buffers.
ZEVA_CXX_API int MirrorGray(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int width,
                            int height, bool H, bool V);
ZEVA_CXX_API int MirrorColor(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int width,
                             int height, bool H, bool V);
ZEVA_CXX_API int MirrorAlpha(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int width,
                             int height, bool H, bool V);
// channels 1, 3 or 4 for a left-right mirror (else -2); any for top-bottom.
ZEVA_CXX_API int Mirror(const unsigned char* src, int srcStep, unsigned char* dst, int dstStep, int width, int height,
                        int channels, bool H, bool V);
ZEVA_CXX_API int MirrorGray(unsigned char* data, int step, int width, int height, bool H, bool V);
ZEVA_CXX_API int MirrorColor(unsigned char* data, int step, int width, int height, bool H, bool V);
ZEVA_CXX_API int MirrorAlpha(unsigned char* data, int step, int width, int height, bool H, bool V);
ZEVA_CXX_API int Mirror(unsigned char* data, int step, int width, int height, int channels, bool H, bool V);
// 4-byte pixels; bytes 0..2 move, byte 3 of every position stays.
ZEVA_CXX_API int MirrorWithoutAlpha(unsigned char* data, int step, int width, int height, bool H, bool V);

// ------------------------------------------------------------------ pixel primitives: arithmetic, max filter, resizing
// Float steps count elements; 8-bit steps count bytes.
ZEVA_CXX_API int MultByConst(const float* src, int srcStep, float* dst, int dstStep, int width, int height,
                             float value);
ZEVA_CXX_API int DivideByConst(float* data, int step, int width, int height, float value);
// Maximum over the mask window anchored at (anchorX, anchorY), clipped to the
// image; an empty window or an anchor outside it gives -3. dst may be src.
ZEVA_CXX_API int MaxFilter(const float* src, int srcStep, float* dst, int dstStep, int width, int height,
                           int maskWidth, int maskHeight, int anchorX, int anchorY);
// Linear enlargement to trunc(factor * size), clipped to dstWidth x dstHeight.
// -1 for a null pointer, -3 for factors that give less than 2 pixels a side,
// fewer rows than the source, or a size beyond int.
ZEVA_CXX_API int ResizeLinear(const float* src, int srcStep, int srcWidth, int srcHeight, float* dst, int dstStep,
                              int dstWidth, int dstHeight, int channels, double xFactor, double yFactor);
ZEVA_CXX_API int ResizeLinearUChar(const unsigned char* src, int srcStep, int srcWidth, int srcHeight,
                                   unsigned char* dst, int dstStep, int dstWidth, int dstHeight, int channels,
                                   double xFactor, double yFactor);
// The horizontal pass alone: source row r lands in destination row
// trunc(yFactor * srcHeight) - srcHeight + r. Channels 1..4, any for ResizeLinear0.
ZEVA_CXX_API int ResizeLinear(const unsigned char* src, int srcStep, int srcWidth, int srcHeight, unsigned char* dst,
                              int dstStep, int channels, double xFactor, double yFactor);
ZEVA_CXX_API int ResizeLinear0(const unsigned char* src, int srcStep, int srcWidth, int srcHeight, unsigned char* dst,
                               int dstStep, int channels, double xFactor, double yFactor);
// Area-averaging reduction, channels 1..6; -3 for factors at or below 0.
ZEVA_CXX_API int ResizeSuperSampling(const unsigned char* src, int srcStep, int srcWidth, int srcHeight,
                                     unsigned char* dst, int dstStep, int dstWidth, int dstHeight, int channels,
                                     double xFactor, double yFactor);

// ------------------------------------------------------------------ pixel primitives: integral images and Haar stages
// A rectangle of a Haar feature, relative to the detection window.
typedef struct ZEVA_Rectangle {
    int32_t x, y, width, height;
} ZEVA_Rectangle;

// One cascade stage: `count` weak classifiers, weak classifier k owning
// rectCounts[k] consecutive rectangles. The arrays are the caller's and must
// outlive the record; HaarClassifierFree releases the record only.
typedef struct ZEVA_HaarClassifier {
    const ZEVA_Rectangle* rects;
    const float* weights;      // one per rectangle
    const float* thresholds;   // one per weak classifier
    const float* valuesBelow;  // added when the feature is below threshold * norm
    const float* valuesAbove;  // added otherwise
    const int32_t* rectCounts;
    int32_t count;
    int32_t rectTotal;
} ZEVA_HaarClassifier;

// (width + 1) x (height + 1) sums (floats) and squared sums (doubles); steps
// in elements, the source step in bytes. -3 for bad sizes or null pointers.
ZEVA_CXX_API int SqrIntegral(const unsigned char* src, int srcStep, float* sum, int sumStep, double* sqsum,
                             int sqsumStep, int width, int height, float val, double valSqr);
// The same over the source resampled (nearest) by scale: the images have
// trunc((width - 1) * scale + 1) + 1 columns; scale must be above 0.
ZEVA_CXX_API int SqrIntegral_new(const unsigned char* src, int srcStep, float* sum, int sumStep, double* sqsum,
                                 int sqsumStep, int width, int height, float val, double valSqr, double scale);
// Standard deviation of the rectWidth x rectHeight rectangle at (x + rectX, y + rectY).
ZEVA_CXX_API int RectStdDev(const float* sum, int sumStep, const double* sqsum, int sqsumStep, float* dst,
                            int dstStep, int width, int height, int rectX, int rectY, int rectWidth,
                            int rectHeight);
ZEVA_CXX_API int HaarClassifierInitAlloc(ZEVA_HaarClassifier** out, const ZEVA_Rectangle* rects,
                                         const float* weights, const float* thresholds, const float* valuesBelow,
                                         const float* valuesAbove, const int32_t* rectCounts, int count);
ZEVA_CXX_API int HaarClassifierFree(ZEVA_HaarClassifier* classifier);
ZEVA_CXX_API int GetHaarClassifierSize(const ZEVA_HaarClassifier* classifier, int* windowWidth, int* windowHeight);
// Evaluates the stage at every window position whose mask byte is non-zero
// (at every position when *positive >= width * height on entry); rejected
// positions get mask 0, *positive becomes the number accepted.
ZEVA_CXX_API int ApplyHaarClassifier(const float* src, int srcStep, const float* norm, int normStep,
                                     unsigned char* mask, int maskStep, int width, int height, int* positive,
                                     float threshold, const ZEVA_HaarClassifier* classifier);

// ------------------------------------------------------------------ pixel primitives: rotation, compositing, Gaussian filters
// Rotates about (centerX, centerY) with bilinear sampling into a destination
// of the same size; angle in degrees.
ZEVA_CXX_API int RotateCenterBilinear(const unsigned char* src, int width, int height, int srcStep,
                                      unsigned char* dst, int dstStep, double angle, double centerX, double centerY,
                                      int channels);
// RGBA srcA over RGBA srcB into dst, colours premultiplied by the result alpha.
ZEVA_CXX_API int AlphaComp(const unsigned char* srcA, int stepA, const unsigned char* srcB, int stepB,
                           unsigned char* dst, int dstStep, int width, int height);
// Gaussian filter of a float image (steps in floats) with a constant border.
// kernelSize 1 or sigma at or below 0 copies; kernelSize below 1 writes nothing.
ZEVA_CXX_API int FilterGaussBorder(const float* src, int srcStep, float* dst, int dstStep, int width, int height,
                                   int kernelSize, float sigma, float borderValue, unsigned char* buffer);
ZEVA_CXX_API int FilterGaussBorderSeparable(const float* src, int srcStep, float* dst, int dstStep, int width,
                                            int height, int kernelSize, float sigma, float borderValue,
                                            unsigned char* buffer);

// ------------------------------------------------------------------ pixel primitives: two-dimensional real FFT
// The state of one transform size (W columns, H rows, powers of two from 2).
// Packed spectrum of a W x H real image, H rows of W floats: P[0][0], P[0][W-1],
// P[H-1][0], P[H-1][W-1] hold the real values at frequencies (0, 0), (0, W/2),
// (H/2, 0), (H/2, W/2); odd/even columns 1..W-2 of row r the (re, im) pairs of
// frequency (r, 1..W/2-1); odd/even rows 1..H-2 of columns 0 and W-1 the (re, im)
// pairs of (1..H/2-1, 0) and (1..H/2-1, W/2). Negative exponent, forward
// unnormalised, inverse scaled by 1/(W*H).
typedef struct FFTbuf {
    double* t;  // work area of the package's 2-D routines (8 * H)
    int* ip;    // table bookkeeping
    double* w;  // cosine table, built at creation
    int width;
    int height;
} FFTbuf;

// -3 (and *out null) unless W and H are powers of two from 2 with W * H <= 2^28.
ZEVA_CXX_API int FFTInitAlloc(int W, int H, FFTbuf** out);
// Releases the record; *buf keeps its (now dangling) value.
ZEVA_CXX_API int FFTFree(FFTbuf** buf);
// In place, W * H floats row after row; step is accepted and not used.
// Transforms on one FFTbuf may run on several threads at once.
ZEVA_CXX_API int FFTFwd_RToPack(float* data, int step, FFTbuf* buf);
ZEVA_CXX_API int FFTInv_PackToR(float* data, int step, FFTbuf* buf);
// dst = src1 x src2, element-wise complex product of packed spectra (dst may
// be a source); MulPackI: srcDst = src x srcDst.
ZEVA_CXX_API int MulPack(const float* src1, const float* src2, float* dst, int W, int H);
ZEVA_CXX_API int MulPackI(const float* src, float* srcDst, int W, int H);

// ------------------------------------------------------------------ pixel primitives: pictures and imaging helpers
// A float matrix held as rows: rows pointers to cols floats each.
struct TPic {
    int rows = 0;
    int cols = 0;
    float** data = nullptr;
};

// A float vector.
struct TPicLine {
    int count = 0;
    float* data = nullptr;
};

// An int matrix held as rows; a three-channel picture is TIntPic[3].
struct TIntPic {
    int rows = 0;
    int cols = 0;
    int** data = nullptr;
};

// rows x cols zeros (negative sizes count as 0); earlier content is not released.
ZEVA_CXX_API void InitIntPic(TIntPic& pic, int rows, int cols);
ZEVA_CXX_API void InitIntPic(TIntPic (&pic)[3], int rows, int cols);
ZEVA_CXX_API void FreeIntPic(TIntPic& pic);
ZEVA_CXX_API void FreeIntPic(TIntPic (&pic)[3]);
// Copies src into the first rows of dst; a smaller dst gets a message on
// standard error and is left unchanged.
ZEVA_CXX_API void CopyInt(TIntPic& dst, TIntPic& src);
ZEVA_CXX_API void CopyInt(TIntPic (&dst)[3], TIntPic (&src)[3]);
// Stretches values of 0..255 to 0..255, cutting 1/256 of the values at each end.
ZEVA_CXX_API void NormalizeImage(TIntPic& pic);
// Resizes through an 8-bit grey image (values clamped to 0..255) into a
// newly allocated dst: super-sampling below 1, Lanczos above.
ZEVA_CXX_API void ResizeImage(TIntPic& src, float factor, TIntPic& dst);
ZEVA_CXX_API void ResizeImage(TIntPic (&src)[3], float factor, TIntPic (&dst)[3]);
// Sorts line.data[first..last] in descending order; first = last = 0 sorts it all.
ZEVA_CXX_API void qsort_TPicLine_desc(TPicLine& line, int first, int last);

// Tightly packed buffers (row step w, 3w or 4w bytes). Blur kernel size:
// trunc(8 sigma), at least 3, at most 511, made odd; replicated borders.
ZEVA_CXX_API int GaussianBlur_8u_C1R(const unsigned char* src, int w, int h, float sigma, unsigned char* dst);
ZEVA_CXX_API int GaussianBlur_8u_C1R_I(unsigned char* srcDst, int w, int h, float sigma);
ZEVA_CXX_API int GaussianBlur_32f_C1R(const float* src, int w, int h, float sigma, float* dst);
ZEVA_CXX_API int GaussianBlur_32f_C1R_I(float* srcDst, int w, int h, float sigma);
// Gamma-corrected 8-bit RGB to 8-bit L*a*b* (L * 255 / 100, a + 128, b + 128) and back.
ZEVA_CXX_API int RGBToLab(const unsigned char* src, unsigned char* dst, int w, int h);
ZEVA_CXX_API int RGBToLabI(unsigned char* srcDst, int w, int h);
ZEVA_CXX_API int LabToRGB(const unsigned char* src, unsigned char* dst, int w, int h);
ZEVA_CXX_API int LabToRGBI(unsigned char* srcDst, int w, int h);
// Maximum / minimum over a disc of the given radius (trunc(radius) r, the
// (2r + 1)^2 square's cells closer than r to its centre), replicated borders.
ZEVA_CXX_API int Dilate_8u_C1R(const unsigned char* src, int w, int h, float radius, unsigned char* dst);
ZEVA_CXX_API int Dilate_8u_C3R(const unsigned char* src, int w, int h, float radius, unsigned char* dst);
ZEVA_CXX_API int Erode_8u_C1R(const unsigned char* src, int w, int h, float radius, unsigned char* dst);
ZEVA_CXX_API int Erode_8u_C3R(const unsigned char* src, int w, int h, float radius, unsigned char* dst);

#endif /* ZEVA_HPP */
