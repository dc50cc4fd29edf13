// Zeva face-analysis library: the C++ interface for hosts written in C++.
//
// Beside the flat C interface of zeva.h the library exports families of
// plain functions with C++ linkage (their parameter types are part of their
// exported names, so the 8-bit and float forms of one operation coexist).
// They work on caller-owned memory given by pointers and row steps, need no
// ZEVA_Initialize and return an int status (0 on success). They keep no
// state a caller sees, but they do keep some for speed: tables built at
// their first use, each calling thread's scratch buffers, and pages freed
// for the next call (a thread's scratch is freed so when the thread ends).
// Freed pages go back to the system once unused for 2 s, but only when the
// library looks: at the next call of any ZEVA_ function (ZEVA_GetVersionInfo
// will do, with or without ZEVA_Initialize), at the next family call that
// takes or frees a block of 128 KiB or more, and when the library is
// unloaded; a family call that takes no such block does not look. Each call
// that looks gives back a share of them at most (a few milliseconds' work),
// the calls after it the rest. A host
// of the families alone gives them back with such calls. ZEVA_Finalize
// without ZEVA_Initialize before it is one too: it gives back the pages
// unused for 2 s, like any ZEVA_ call, and nothing else. ZEVA_Initialize followed by
// ZEVA_Finalize gives back everything the families keep, tables and
// scratch too, whichever threads built it, so no family call may run on
// any thread during ZEVA_Finalize (or a ZEVA_Initialize after it): one
// that did would use freed memory and crash.
//
// Every exported declaration carries ZEVA_CXX_API and starts on the line
// that names it (a class: "class ZEVA_CXX_API Name"); namespaces open with
// "namespace name {" and close with "}  // namespace name". The linker's
// version script and the export check of the build are made from this file
// and zeva.h: whatever is declared so is exported, and nothing else.
#ifndef ZEVA_HPP
#define ZEVA_HPP

#include <cstdint>
#include <cstdio>
#include <vector>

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

// ------------------------------------------------------------------ classical features
// HMAX maps, interpolated LBP codes, illumination normalisation and the
// sliding-window feature framework. They work on tightly packed images
// (row step = width) and need no ZEVA_Initialize, except DetectionFramework,
// which works on image handles. Parallel loops run on the library's pool and
// give the same results whatever its thread count.
typedef FFTbuf FFT2DSpec_R_32f;

// Exported, writable tables (wavelengths and pooling widths).
extern ZEVA_CXX_API float eyeFilterLambda[16];
extern ZEVA_CXX_API float eyeFilterLambda66[16];
extern ZEVA_CXX_API int eyeC1FeatureWidth[8];
extern ZEVA_CXX_API int eyeC1FeatureWidth66[8];

// Face patches of 128 x 128: triangular-bar filters at two wavelengths, C1 by
// 3 x 3 and 8 x 8 local maxima.
class ZEVA_CXX_API THMaxFeatures {
public:
    static constexpr int kSide = 128;
    static constexpr int kScales = 2;
    THMaxFeatures();
    THMaxFeatures(THMaxFeatures& source);  // shares source's filters
    ~THMaxFeatures();
    THMaxFeatures& operator=(const THMaxFeatures&) = delete;
    void SetPic(unsigned char* pixels, int width, int height);
    void CreateS1Filters();
    void ApplyS1Filters();
    void ComputeC1Features();

    bool sharesFilters;
    float image[kSide * kSide];
    float imageSquared[kSide * kSide];
    int width, height;
    float energy[kSide * kSide];
    FFT2DSpec_R_32f* fftSpec;
    float* filters;    // [8][16][side*side] packed spectra
    float* disks;      // [16][side*side] packed spectra
    int* diskCounts;   // [kScales]
    float* s1Maps;     // [8][16][side*side]
    float c1Maps[8][2][kSide * kSide];
};

// Eye patches of 32 x 32: cosine filters at four wavelengths, C1 in two bands.
class ZEVA_CXX_API TEyeHMaxFeatures {
public:
    static constexpr int kSide = 32;
    static constexpr int kScales = 4;
    TEyeHMaxFeatures();
    TEyeHMaxFeatures(TEyeHMaxFeatures& source);
    ~TEyeHMaxFeatures();
    TEyeHMaxFeatures& operator=(const TEyeHMaxFeatures&) = delete;
    void SetPic(unsigned char* pixels, int width, int height);
    void CreateS1Filters();
    void ApplyS1Filters();
    void ComputeC1Features();

    bool sharesFilters;
    float image[kSide * kSide];
    float imageSquared[kSide * kSide];
    int width, height;
    float energy[kSide * kSide];
    FFT2DSpec_R_32f* fftSpec;
    float* filters;
    float* disks;
    int* diskCounts;
    float* s1Maps;
    float c1Maps[8][4][kSide * kSide];
};

// Face patches of 128 x 128 with the built-in cosine filters (wavelengths
// 3.5 and 5.6); after ComputeC1Features s1Maps holds the final maps in [0, 0.99999].
class ZEVA_CXX_API TEyeHMaxFeatures66 {
public:
    static constexpr int kSide = 128;
    TEyeHMaxFeatures66();
    TEyeHMaxFeatures66(TEyeHMaxFeatures66& source);
    ~TEyeHMaxFeatures66();
    TEyeHMaxFeatures66& operator=(const TEyeHMaxFeatures66&) = delete;
    void SetPic(unsigned char* pixels, int width, int height);
    void CreateS1Filters();
    void ApplyS1Filters();
    void ComputeC1Features();

    float image[kSide * kSide];
    float imageSquared[kSide * kSide];
    int width, height;
    float energy[kSide * kSide];
    FFT2DSpec_R_32f* fftSpec;
    float s1Maps[8][2][kSide * kSide];
    float orientationSum[2][kSide * kSide];
};

// Circular LBP codes (radius 2, uniform patterns coded 0..58 for 8 samples)
// of a grey image of any size; samples above 8 count as 8, radius is not read.
ZEVA_CXX_API void Calc_LBPInter(unsigned char* image, int* codes, int width, int height, int samples, int radius);
// codeCount layers of width x height counts of each code in the window around
// every pixel (edges repeated); codes outside 0..codeCount-1 are not counted.
ZEVA_CXX_API void MakeHist(int* codes, int* hist, int width, int height, int codeCount, int windowWidth,
                           int windowHeight);

// Illumination estimate by 100 Jacobi steps of a diffusion smoothing.
ZEVA_CXX_API void diffur(unsigned char* src, float* dst, int width, int height);
// Self-quotient image min(255, 100 I / diffur(I)), in place.
ZEVA_CXX_API void IlluminationReflactanceDecomposition(unsigned char* image, int width, int height);
ZEVA_CXX_API void IlluminationReflactanceDecomposition_pp(unsigned char* image, int width, int height);
// Quotient by a patch-weighted 5 x 5 local mean, integers only.
ZEVA_CXX_API void IlluminationReflactanceDecomposition_p(unsigned char* image, int width, int height);
// Logarithmic frequency-pyramid form; only for square images of side 2^k >= 2
// (others are left unchanged).
ZEVA_CXX_API void IlluminationReflactanceDecomposition_ppp(unsigned char* image, int width, int height);
ZEVA_CXX_API void MakeFilters(float* (*levelMasks)[3], float** orientationMasks, int width, int height,
                              FFT2DSpec_R_32f* spec);
ZEVA_CXX_API void PyramidTransform(float* spectrum, float* (*levelMasks)[3], float** orientationMasks, int width,
                                   int height, FFT2DSpec_R_32f* spec, float* (*band)[8], float* residual);
ZEVA_CXX_API void ReduceIlluminationAndNoise(float* (*band)[8], float* spare, int width, int height,
                                             FFT2DSpec_R_32f* spec);
ZEVA_CXX_API void InvPyramidTransform(float* spectrum, float* (*levelMasks)[3], float** orientationMasks, int width,
                                      int height, FFT2DSpec_R_32f* spec, float* (*band)[8], float* residual);

// The one-hot feature vector of a 15 x 15 window: HMAX levels (43,200), then
// LBP codes at full, half and quarter scale (13,275 each).
struct ImageFeature {
    static constexpr int kSize = 83025;
    float values[kSize];
};

class ZEVA_CXX_API DetectionFramework {
public:
    explicit DetectionFramework(unsigned image);
    ~DetectionFramework();
    DetectionFramework(const DetectionFramework&) = delete;
    DetectionFramework& operator=(const DetectionFramework&) = delete;

    void SetCropping(int x, int y, int width, int height);
    void SetCropping(bool enabled);
    // Nonzero status when fewer than 2 points are given or an image call fails.
    static int CropFace(unsigned image, TFacePosition face, int size, TPoint* points, int count);
    static int CropFeatureRegion(unsigned image, TPoint* points, int count, int x1, int y1, int x2, int y2);
    // Nonzero status, computing nothing, unless the image is 128 x 128.
    int CalculateFeatures();
    void GetFeature(int x, int y, ImageFeature* feature);
    float CalcFeatureDotProduct(int x, int y, ImageFeature* weights);
    int CalcFeatureDotProduct(int x, int y, short* weights);

    bool cropping;
    TEyeHMaxFeatures66* hmax;
    unsigned char* c1Bytes;
    int* lbpCodes[3];
    int* lbpPadded[3];
    int cropX, cropY, cropWidth, cropHeight;
    unsigned imageHandle;
};

// ------------------------------------------------------------------ image table helpers
// The reader protocol of the image table, for hosts that look images up
// themselves: raise the count, check and read, lower the count. Creating and
// freeing images waits while the count is above 0.
struct ippiImgStruct;  // one slot of the table; its layout is the library's own

ZEVA_CXX_API void IncImagesReads();
ZEVA_CXX_API void DecImagesReads();
// The count of threads inside a look-up, read under the table's lock.
ZEVA_CXX_API int GetImagesReads();
// Whether the handle names a live image; the caller holds a reader count.
ZEVA_CXX_API bool ValidImage(ZEVA_ImageHandle handle);
// The slot of a live handle, else null; the caller holds a reader count.
ZEVA_CXX_API ippiImgStruct* GetIppiImage(ZEVA_ImageHandle handle);

// ------------------------------------------------------------------ BMP files
// An in-memory bitmap with the reader and writer of uncompressed BMP files
// (40-byte information header; bit depths 1, 4, 8, 16, 24 and 32). Pixels
// are kept column by column, column i holding the picture's column i from
// the top row (index 0) down. Nothing prints or throws (except allocation
// failure); every operation reports by its result alone.
struct RGBApixel {
    uint8_t Blue;
    uint8_t Green;
    uint8_t Red;
    uint8_t Alpha;
};
static_assert(sizeof(RGBApixel) == 4, "RGBApixel is 4 bytes");

// The 14-byte file header.
class ZEVA_CXX_API BMFH {
public:
    uint16_t bfType = 0x4D42;  // "BM"
    uint32_t bfSize = 0;
    uint16_t bfReserved1 = 0;
    uint16_t bfReserved2 = 0;
    uint32_t bfOffBits = 0;

    void display() {}
    void SwitchEndianess();
};

// The 40-byte information header.
class ZEVA_CXX_API BMIH {
public:
    uint32_t biSize = 0;
    int32_t biWidth = 0;
    int32_t biHeight = 0;
    uint16_t biPlanes = 1;
    uint16_t biBitCount = 0;
    uint32_t biCompression = 0;
    uint32_t biSizeImage = 0;
    int32_t biXPelsPerMeter = 3780;
    int32_t biYPelsPerMeter = 3780;
    uint32_t biClrUsed = 0;
    uint32_t biClrImportant = 0;

    void display() {}
    void SwitchEndianess();
};

class ZEVA_CXX_API BMP {
public:
    BMP();  // 24-bit, 1 x 1
    BMP(BMP& input);
    ~BMP();
    BMP& operator=(const BMP&) = delete;

    // wide must be 0 (8-bit path). A refused file leaves a 1-bit 1 x 1
    // bitmap, except a first word other than "BM", which changes nothing.
    bool ReadFromFile(const void* path, char wide);
    // Reads a BMP file from an open stream (the stream stays open).
    bool ReadFromStream(FILE* file);
    // Writes the bitmap; false when the file cannot be created or a write
    // fails (disk full, I/O error).
    bool WriteToFile(const void* path, char wide);

    int TellBitDepth() const { return bitDepth_; }
    int TellWidth() const { return width_; }
    int TellHeight() const { return height_; }
    int TellNumberOfColors() const;
    bool SetBitDepth(int depth);
    // False, changing nothing, for sizes below 1, for a pixel store of
    // 2^31 bytes or more, or when memory is short. Every pixel becomes white.
    bool SetSize(int width, int height);

    RGBApixel GetColor(int index) const;
    bool SetColor(int index, RGBApixel color);
    bool CreateStandardColorTable();

    // Positions are clamped to the bitmap.
    RGBApixel GetPixel(int i, int j) const;
    RGBApixel* operator()(int i, int j);
    // No clamping: the caller keeps 0 <= i < width and 0 <= j < height.
    bool SetPixel(int i, int j, RGBApixel color);

    void SetDPI(int horizontal, int vertical);
    int TellHorizontalDPI();
    int TellVerticalDPI();

    uint8_t FindClosestColor(RGBApixel& color);

    // Column i of the pixel store: height pixels, top row first.
    RGBApixel* Column(int i) { return pixels_ + int64_t(i) * height_; }
    const RGBApixel* Column(int i) const { return pixels_ + int64_t(i) * height_; }

    bool Read1bitRow(const uint8_t* buffer, int bufferSize, int row);
    bool Read4bitRow(const uint8_t* buffer, int bufferSize, int row);
    bool Read8bitRow(const uint8_t* buffer, int bufferSize, int row);
    bool Read24bitRow(const uint8_t* buffer, int bufferSize, int row);
    bool Read32bitRow(const uint8_t* buffer, int bufferSize, int row);
    bool Write1bitRow(uint8_t* buffer, int bufferSize, int row);
    bool Write4bitRow(uint8_t* buffer, int bufferSize, int row);
    bool Write8bitRow(uint8_t* buffer, int bufferSize, int row);
    bool Write24bitRow(uint8_t* buffer, int bufferSize, int row);
    bool Write32bitRow(uint8_t* buffer, int bufferSize, int row);

private:
    friend bool CreateGrayscaleColorTable(BMP& image);
    friend bool Rescale(BMP& image, char mode, int newDimension);

    // 1-bit, 1 x 1, one white pixel, standard two-entry table.
    void ResetBitmap();
    bool ReadRows(FILE* file, int64_t rowSize);
    static bool PixelsInFile(FILE* file, uint32_t pixelOffset, const BMIH& ih);
    bool Read16bitPixels(FILE* file, uint32_t compression, int64_t skip);
    bool WriteStream(FILE* file);

    int bitDepth_ = 24;
    int width_ = 1;
    int height_ = 1;
    RGBApixel* colors_ = nullptr;
    int xPelsPerMeter_ = 0;
    int yPelsPerMeter_ = 0;
    // width_ columns of height_ pixels, contiguous.
    RGBApixel* pixels_ = nullptr;
};

// False without reading at end of file; else whether number items were read.
ZEVA_CXX_API bool SafeFread(char* buffer, int size, int number, FILE* file);
// base^exponent in 32-bit arithmetic; 1 for exponents at or below 0.
ZEVA_CXX_API int IntPow(int base, int exponent);
ZEVA_CXX_API bool EasyBMPcheckDataSize();
ZEVA_CXX_API void SetEasyBMPwarningsOff();
ZEVA_CXX_API void SetEasyBMPwarningsOn();
ZEVA_CXX_API bool GetEasyBMPwarningState();
// The headers of a file; fields not read keep their constructed values (the
// type is 0 when the file cannot be opened).
ZEVA_CXX_API BMFH GetBMFH(const char* path);
ZEVA_CXX_API BMIH GetBMIH(const char* path);
ZEVA_CXX_API void DisplayBitmapInfo(const char* path);
ZEVA_CXX_API int GetBitmapColorDepth(const char* path);
// Pixel and rectangle copies; positions are clamped to each bitmap. The
// transparent forms skip source pixels whose red, green and blue equal the
// transparent colour. Rectangles: rows top..bottom (either order) and
// columns left..right, clipped to the source and to the room in the
// destination from (toX, toY).
ZEVA_CXX_API void PixelToPixelCopy(BMP& from, int fromX, int fromY, BMP& to, int toX, int toY);
ZEVA_CXX_API void PixelToPixelCopyTransparent(BMP& from, int fromX, int fromY, BMP& to, int toX, int toY,
                                              RGBApixel& transparentColor);
ZEVA_CXX_API void RangedPixelToPixelCopy(BMP& from, int left, int right, int bottom, int top, BMP& to, int toX,
                                         int toY);
ZEVA_CXX_API void RangedPixelToPixelCopyTransparent(BMP& from, int left, int right, int bottom, int top, BMP& to,
                                                    int toX, int toY, RGBApixel& transparentColor);
// Greys (i * step) mod 256 for depths 1, 4 and 8; false for other depths.
ZEVA_CXX_API bool CreateGrayscaleColorTable(BMP& image);
// Bilinear resampling in place to 24 bits; mode P (percent), W (width),
// H (height) or F (the longer side), either letter case.
ZEVA_CXX_API bool Rescale(BMP& image, char mode, int newDimension);

// ------------------------------------------------------------------ EXIF tags
// A small reader of EXIF tags in JPEG data. The caller registers typed tag
// objects for the tag numbers it wants; the reader walks IFD0, the Exif IFD
// and the GPS IFD of the first APP1 segment and fills the tags it meets.
namespace exif_reader {

class tag {
public:
    explicit tag(unsigned short number) : number(number) {}
    virtual ~tag() = default;
    // data: the value's bytes; count: its element count (low 16 bits), all
    // of whose elements lie within the data; size: the size of one element,
    // 4 for a value held in the entry itself (at most 4 bytes).
    virtual void read_value(const unsigned char* data, bool littleEndian, unsigned short count,
                            const unsigned long& size) = 0;

    bool found = false;
    unsigned short number;
};

template <class T>
class value_tag : public tag {
public:
    using tag::tag;
    T value{};
};

// Reads the first element of a value as an unsigned 16- or 32-bit number.
template <class T>
class number_tag : public value_tag<T> {
public:
    using value_tag<T>::value_tag;
    void read_value(const unsigned char* data, bool littleEndian, unsigned short count,
                    const unsigned long& size) override {
        if (count == 0 || size < sizeof(T)) return;
        uint64_t v = 0;
        for (unsigned i = 0; i < sizeof(T); ++i) {
            const unsigned byteIndex = littleEndian ? i : unsigned(sizeof(T) - 1 - i);
            v |= uint64_t(data[byteIndex]) << (8 * i);
        }
        this->value = T(v);
        this->found = true;
    }
};

// The caller's list of tags, in registration order; owns them.
class ZEVA_CXX_API tags {
public:
    tags() = default;
    tags(const tags&) = delete;
    tags& operator=(const tags&) = delete;
    ~tags();

    template <class TagClass>
    TagClass* add(unsigned short number) {
        auto* t = new TagClass(number);
        list.push_back(t);
        return t;
    }
    // First tag with this number, or null.
    tag* find(unsigned short number) const;

    std::vector<tag*> list;
};

// Fills the registered tags from a JPEG file or JPEG data. 0 once the
// segment has valid "Exif" and TIFF headers; -1 when it has not or there is
// no APP1 segment; ZEVA_E_BAD_ARGUMENT for data that is not JPEG;
// ZEVA_E_MISSING_FILE for a file that cannot be read.
ZEVA_CXX_API int read_exif(const char* path, tags& list);
ZEVA_CXX_API int read_exif(const unsigned char* data, const unsigned long& length, tags& list);

}  // namespace exif_reader

// ------------------------------------------------------------------ network tensors
// The float tensor of the networks; its layout is the library's own.
class Tensor3;
// In place: every value below zero becomes zero, over the whole buffer.
ZEVA_CXX_API void ReLU(Tensor3& t);

// ------------------------------------------------------------------ feature points: dispatch without handles
// The library's image; hosts get one only from the library.
class TIppiImage;

// One point of the internal feature set, in picture pixels.
struct TPointf {
    float x;
    float y;
};

// The internal feature set: 70 float points, point 0 first.
struct ZEVA_FeaturesI {
    TPointf points[ZEVA_FEATURE_POINT_COUNT];

    TPointf& operator[](int i) { return points[i]; }
    const TPointf& operator[](int i) const { return points[i]; }
};
static_assert(sizeof(ZEVA_FeaturesI) == 560, "ZEVA_FeaturesI is 560 bytes");

// The search on a grey image with the given stage count (0 or less: all),
// or with all stages (the trailing arguments of the Ex form are not read).
// ZEVA_E_BAD_ARGUMENT for a null pointer or an image the search refuses.
extern "C" ZEVA_CXX_API int ZEVAI_DetectFacialFeaturesInRegion(TIppiImage* image, TFacePosition* position,
                                                               ZEVA_FeaturesI* shape, int stages);
extern "C" ZEVA_CXX_API int ZEVAI_DetectFacialFeaturesInRegionEx(TIppiImage* image, TFacePosition* position,
                                                                 ZEVA_FeaturesI* shape, int, int, int*, int, bool,
                                                                 bool, bool, bool);

// Detects the first face with the context's parameters and fits its points
// with all stages. A null image, or a failed detection: `features` zeroed
// and ZEVA_E_BAD_ARGUMENT or the detector's status.
ZEVA_CXX_API int DetectFacialFeatures(TIppiImage* image, TIppiImage* grey, ZEVA_Features* features,
                                      float (*unused)[70], int context);
// Fits the face at `position` with all stages. ZEVA_E_BAD_ARGUMENT for a
// null argument or a grey picture without pixels.
ZEVA_CXX_API int DetectFacialFeaturesInRegion(TIppiImage* grey, TFacePosition* position, ZEVA_Features* features,
                                              float (*unused)[70], int unusedFlags);
// The same with the trailing arguments of an older form, none of them read.
ZEVA_CXX_API int DetectFacialFeaturesInRegion(TIppiImage* grey, TFacePosition* position, ZEVA_Features* features,
                                              float (*unused)[70], int unusedFlags, int, int*, int, bool, bool,
                                              bool, bool, int);
// n fits at positions shifted along the face's diagonal and scaled, their
// mean truncated. ZEVA_E_BAD_ARGUMENT for n at or below 0 and for the cases
// of DetectFacialFeaturesInRegion.
ZEVA_CXX_API int DetectFacialFeaturesInRegionAverage(TIppiImage* grey, TFacePosition* position,
                                                     ZEVA_Features* features, int n);
// The mean shape (usable before ZEVA_Initialize).
ZEVA_CXX_API void GetAverageGrid(ZEVA_FeaturesI* grid);

// ------------------------------------------------------------------ feature-point grids and the face frame
// Ordered lists of 2-D points in picture pixels. Angles are in radians;
// "truncated" means converted to an integer toward zero, values beyond the
// int range limited to it.
struct TSPoint {
    float x;
    float y;
};

class ZEVA_CXX_API TGrid {
public:
    TGrid() = default;
    virtual ~TGrid();
    TGrid(const TGrid&) = default;
    TGrid& operator=(const TGrid&) = default;

    void Clear();
    void AddNode(TSPoint point);
    int NodeCount() const;
    void Assign(TGrid other);
    TSPoint& Node(int i) { return nodes_[size_t(i)]; }
    const TSPoint& Node(int i) const { return nodes_[size_t(i)]; }
    const std::vector<TSPoint>& Nodes() const { return nodes_; }

    // Turns every node about the centre of the integer bounding box and
    // keeps it inside a width x height image. Does nothing for no nodes.
    void Rotate(int width, int height, float angle);
    // Turns every node about (cx, cy) and keeps it inside the image.
    void Rotate(int cx, int cy, int width, int height, float angle);
    // Turns every node about (cx, cy) without limits.
    void RotateNB(int cx, int cy, float angle);
    void Scale(float s);
    // x = (x - cx) * sx + cx, y = (y - cy) * sy + cy.
    void Scale(float sx, float sy, float cx, float cy);
    void Shift(float dx, float dy);
    // Centre of the integer bounding box; (0, 0) for no nodes.
    void FindCenter(int* cx, int* cy) const;

    // The hexadecimal form: 4 digits of node count, then 4 of x and 4 of y
    // per node, each a 16-bit two's-complement number. 1 on success; -1 for
    // a null or short text or a character that is not a hex digit.
    int LoadFromString(const char* text);
    // The point list with size. 0, or -1 when the file cannot be opened or
    // created. Loading stops at the first node line that does not read as
    // two numbers; width and height change only when a "Size" line follows.
    int LoadFromFileInt(const char* path, int& width, int& height);
    int SaveToFileInt(const char* path, int width, int height) const;
    // Does nothing.
    int LoadFromBinary();

private:
    std::vector<TSPoint> nodes_;
};

class ZEVA_CXX_API TGridInter {
public:
    TGridInter() = default;
    virtual ~TGridInter();
    TGridInter(const TGridInter&) = default;
    TGridInter& operator=(const TGridInter&) = default;

    void Clear();
    void AddNode(TPointf point);
    int NodeCount() const;
    void Assign(TGridInter other);
    TPointf& Node(int i) { return nodes_[size_t(i)]; }
    const TPointf& Node(int i) const { return nodes_[size_t(i)]; }
    const std::vector<TPointf>& Nodes() const { return nodes_; }

    void Rotate(int width, int height, float angle);
    void Rotate(int cx, int cy, int width, int height, float angle);
    void RotateNB(int cx, int cy, float angle);
    void Scale(float s);
    void ScaleY(float s);
    void Shift(float dx, float dy);
    void FindCenter(int* cx, int* cy) const;

    // The point list: the count line, then "x y" per node. 0, or -1 when
    // the file cannot be opened or created; loading stops at the first line
    // that does not read as two numbers.
    int LoadFromFile(const char* path);
    int SaveToFile(const char* path) const;

private:
    std::vector<TPointf> nodes_;
};

// The face frame of a grid (inclusive columns left..right, rows top..bottom):
// the bounding box widened to 1.5 times its width and 1.2 times its height
// about its centre and grown to a square. width and height (of the image)
// only choose the side of an odd pixel. Always 0.
ZEVA_CXX_API int CalculateFaceFramePositionNB(TGrid grid, int* left, int* top, int* right, int* bottom, int width,
                                              int height);
ZEVA_CXX_API int CalculateFaceFramePositionNBInter(TGridInter grid, int* left, int* top, int* right, int* bottom,
                                                   int width, int height);
// The same frame kept inside a width x height image where it fits. Always 0.
ZEVA_CXX_API int CalculateFaceFramePosition(TGrid grid, int* left, int* top, int* right, int* bottom, int width,
                                            int height);
// Width and height of the integer bounding box (minima start at 10000,
// maxima at 0); -10000 for both for an empty grid.
ZEVA_CXX_API void CalcGridSize(TGrid grid, int* width, int* height);

// The digits of the hexadecimal form, "0123456789ABCDEF".
extern ZEVA_CXX_API const char hex_codes[17];
// A new 3-byte text (release with delete[]) with the two digits of value.
ZEVA_CXX_API char* byte2hex(unsigned char value);
// The byte of two hex digits; -1 when either is not a hex digit.
ZEVA_CXX_API int hex2byte(const char* text);
// The sign-extended 16-bit number of four hex digits; -1 when any of them is
// not a hex digit (stops at the first, so a short text is never overrun).
ZEVA_CXX_API int hex2int(const char* text);

// ------------------------------------------------------------------ radial-basis warping and its linear solver
// rows x cols zeros (negative sizes count as 0); earlier content is not released.
ZEVA_CXX_API void InitFloatPic(TPic& pic, int rows, int cols);
// Exchanges the values at positions a and b in every row.
ZEVA_CXX_API void SwapColumns(TPic& pic, int a, int b);
// Exchanges the contents of rows a and b.
ZEVA_CXX_API void SwapColumns2(TPic& pic, int a, int b);
// Copies src's rows into dst's rows, which must be at least as large.
ZEVA_CXX_API void CopyFloat(TPic& dst, TPic& src);

// Solves two linear systems that share their matrix: row k of a holds the
// coefficients of variable k, equation l reads sum_k a.data[k][l] x[k] = b[l]
// (n = a.rows variables, m = a.cols equations). b1 and b2 supply m values
// each; x1 and x2 receive n values each. Gauss-Jordan elimination in float
// with pivoting on the largest magnitude. Without a usable pivot (a
// singular system) the elimination stops there and the variables left take
// 0, so the result is finite for finite input. Writes stop at each output
// line's count.
ZEVA_CXX_API void SolveMatrix(TPic& a, TPicLine b1, TPicLine b2, TPicLine& x1, TPicLine& x2);

// Radial-basis interpolation of displacements given at control points: one
// weight per point and axis and a kernel of the distance to each point.
class ZEVA_CXX_API TInterpolator {
public:
    std::vector<TSPoint> points;   // control point positions
    std::vector<TSPoint> shifts;   // displacement of each point, same order
    std::vector<TSPoint> weights;  // (x weight, y weight) per point, set by Calculate
    std::vector<float> shape;      // shape constant c per point, set by Calculate
    int kernel = 0;                // 0 multiquadric sqrt(r^2 + c^2); 1 inverse multiquadric 1/sqrt(r^2 + 225)

    TInterpolator() = default;
    virtual ~TInterpolator();

    // Empties points, shifts and weights; shape and kernel stay.
    void Clear();
    void Add(float x, float y, float dx, float dy);
    // Removes every control point whose x and y both lie within 4 of (x, y),
    // then appends the new point.
    void AddNoDup(float x, float y, float dx, float dy);
    // Removes point i (ignored when out of range); weights are not touched.
    void Delete(int i);
    // Removes the last k points (all of them when k is larger).
    void DeleteLast(int k);
    // Adds (0, 0), (w-1, 0), (0, h-1), (w-1, h-1) with displacement (dx, dy).
    void AddCorners(float w, float h, float dx, float dy);

    // Computes the shape constants (a tenth of the distance to the nearest
    // other point, at least 1) and the weights of the current points,
    // replacing those of an earlier call. Points closer than half a pixel
    // to an earlier point are merged into it (the group's mean displacement
    // applies, the later points get weight 0), so coincident points never
    // make the system singular. Does nothing without points.
    void Calculate();

    // The field at p: axis 1 the x displacement, any other the y one.
    // Throws std::out_of_range when Calculate has not covered every point.
    float Value(int axis, TSPoint p) const;
    // The same with the sums of squares formed in double.
    float Mapping(int axis, float x, float y) const;

    // Dense maps of a w x h image, row-major, bottom-up (map row r is
    // picture row h-1-r): the x displacement in columns and the y
    // displacement in buffer rows (the picture's downward displacement
    // negated). The field (of the set kernel) is evaluated at columns 2i and
    // map rows 2j, each value limited so that its target stays within columns
    // 1..w-2 and rows 1..h-2 (the upper bound tested on the rounded value),
    // then resized linearly to w x h. With useGiven false both arrays are
    // allocated with new[] (the caller deletes them); with true the arrays
    // *xMap and *yMap are written.
    void PopFlow(float** xMap, float** yMap, int w, int h, bool useGiven) const;
    // As PopFlow with new arrays, in top-down row order with the y
    // displacement counted downwards and the field of Mapping (of the set
    // kernel). Returns the status of the resize (0 on success); allocation
    // failures throw and leave nothing allocated.
    int PopFlow_Legacy(float** xMap, float** yMap, int w, int h) const;

private:
    void CheckCalculated() const;
    int Flow(float* xMap, float* yMap, int w, int h, bool legacy) const;
};

#endif /* ZEVA_HPP */
