/*
 * Zeva face-analysis library: the public C interface.
 *
 * Every function returns an int status (ZEVA_SUCCESS or a negative ZEVA_E_
 * code) and passes its results through pointer arguments. Call
 * ZEVA_Initialize() before anything else and ZEVA_Finalize() after the last
 * call has returned; any other call outside that window returns
 * ZEVA_E_GENERAL.
 *
 * Host threads may call the library at the same time, within the rules the
 * comments below state where they apply (README.md, "Rules for hosts", lists
 * them): one image handle is written by one call at a time, and by none
 * while another call reads it; ZEVA_Finalize and a new ZEVA_Initialize wait
 * for no running call. Numbers in texts, read or written, always have the
 * "C" locale's form, whatever locale the host has set.
 *
 * For host developers:
 * - This header compiles cleanly as C99 or later (and as C++); C89/C90 is
 *   not supported (two 64-bit types have no C90 form).
 * - C++ hosts (CImage, zeva.hpp) must be built with libstdc++'s C++11
 *   string ABI, the default: with _GLIBCXX_USE_CXX11_ABI=0 the functions
 *   that take a std::string, such as CImage(std::string), do not link.
 * - A failed memory allocation inside a call is reported as ZEVA_E_GENERAL,
 *   one in a thread the library starts (the pool's workers, the start-up
 *   work, camera transfers) too, by the call whose work needed the memory;
 *   a thread the system refuses is done without. None ends the process.
 * - The library writes to the process's standard streams in a few cases:
 *   the tracker parameter "LoadSimilarityCache" prints the loaded cache's
 *   count and width (or "err loading cache") on stdout, an unknown tracker
 *   parameter or value prints a "Zevakit: Unrecognized parameter" line on
 *   stdout, and a TensorFlow Lite model the runner refuses, or a delegate
 *   it does not have, prints an "ERROR: ..." line on stderr.
 * - The library initialises OpenSSL (for ZEVA_Base64 and HTTPS cameras)
 *   without its exit handler. A host that initialised OpenSSL itself
 *   before (OPENSSL_init_ssl, OPENSSL_init_crypto, curl_global_init and the
 *   like) keeps that handler, which frees OpenSSL's state during exit: it
 *   returns from main or calls exit only while no ZEVA_Base64 call runs and
 *   no HTTPS camera is open.
 */
#ifndef ZEVA_H
#define ZEVA_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(ZEVA_BUILDING_LIBRARY)
#define ZEVA_API __attribute__((visibility("default")))
#else
#define ZEVA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ status codes */
#define ZEVA_SUCCESS 0
#define ZEVA_E_GENERAL (-1)
#define ZEVA_E_BAD_ARGUMENT (-4)
#define ZEVA_E_READ_WRITE (-5)
#define ZEVA_E_SMALL_IMAGE (-6)
#define ZEVA_E_NO_FACE (-7)
#define ZEVA_E_SHORT_BUFFER (-8)
#define ZEVA_E_UNKNOWN_IMAGE_TYPE (-9)
#define ZEVA_E_OPEN_INPUT (-10)
#define ZEVA_E_OPEN_OUTPUT (-11)
#define ZEVA_E_MALFORMED_DATA (-12)
#define ZEVA_E_MISSING_FILE (-13)
#define ZEVA_E_STREAM_CLOSED (-14)
#define ZEVA_E_STREAM_TIMEOUT (-15)
#define ZEVA_E_NO_SUCH_ID (-18)
#define ZEVA_E_VALUE_ABSENT (-19)
#define ZEVA_E_MEMORY_FULL (-20)
#define ZEVA_E_BAD_ATTRIBUTE_NAME (-21)
#define ZEVA_E_FILE_VERSION (-22)
#define ZEVA_E_PARSE (-23)
#define ZEVA_E_NAME_ABSENT (-24)
#define ZEVA_E_TEMPLATE_MAGIC (-25)
#define ZEVA_E_TEMPLATE_VERSION (-26)
#define ZEVA_E_NO_SUCH_CAMERA (-27)
#define ZEVA_E_MODEL (-29)
#define ZEVA_E_NO_SUCH_FACE (-32)
#define ZEVA_E_NO_FACE_IMAGE (-33)

/* ------------------------------------------------------------------ handles and contexts */
typedef uint32_t ZEVA_ImageHandle;
typedef uint32_t ZEVA_TrackerHandle;
typedef int ZEVA_CameraHandle;

/* Context 0 names the library-wide parameters and models; k >= 1 names the
 * context created as context k. */
#define ZEVA_DEFAULT_CONTEXT 0

/* Layout of a raw pixel buffer exchanged with the host; rows from the top of
 * the picture down. Any other value is taken as ZEVA_LAYOUT_RGB24. */
typedef enum {
    ZEVA_LAYOUT_GREY8 = 0,  /* one byte a pixel */
    ZEVA_LAYOUT_RGB24 = 1,  /* R, G, B */
    ZEVA_LAYOUT_RGBA32 = 2  /* R, G, B, A */
} ZEVA_PIXEL_LAYOUT;

/* ------------------------------------------------------------------ public records */
typedef struct {
    int32_t x;
    int32_t y;
} TPoint;

/* A detected face: centre and side of its square box in picture pixels,
 * and its in-plane rotation in degrees. */
typedef struct {
    int32_t centerX;
    int32_t centerY;
    int32_t width;
    int32_t reserved; /* written as zero */
    double rotation;
} TFacePosition;

#define ZEVA_FEATURE_POINT_COUNT 70

/* The 70 facial feature points; points 0 and 1 are the eye centres. */
typedef TPoint ZEVA_Features[ZEVA_FEATURE_POINT_COUNT];

#define ZEVA_TEMPLATE_DESCRIPTOR_LENGTH 256

/* A face template: magic "zeva", version, size 1040, the descriptor's length
 * before normalisation, then the unit-length descriptor. Little-endian. The
 * matcher reads the magic, version, norm and descriptor only: size is
 * written as 1040 but never checked, so a record that says otherwise is
 * matched all the same. */
typedef struct {
    char magic[4];
    int32_t version;
    int32_t size;
    float norm;
    float descriptor[ZEVA_TEMPLATE_DESCRIPTOR_LENGTH];
} ZEVA_FaceTemplate2;

/* The tracker's per-face record, exchanged with the host. Every record is
 * zero-filled before it is filled, so padding and unset fields are zero; a
 * validity byte is 1 when the values it covers were computed. */
typedef struct {
    uint8_t ageValid;
    float ageGroups[8]; /* "0-2", "4-6", "8-13", "15-20", "25-32", "38-43", "48-53", "60-" */
    uint8_t expressionValid;
    float smile;
    float eyesOpen;
    uint8_t anglesValid;
    float roll;
    float pan;
    float tilt;
    uint8_t genderValid;
    float female; /* the male confidence is 1 minus this */
    uint8_t livenessValid;
    float liveness;
    uint8_t livenessErrorValid;
    char livenessError[259]; /* NUL-terminated */
    uint8_t imageQualityValid;
    float imageQuality;
    float confidence; /* best similarity found in the tracker memory */
    uint8_t templateValid;
    ZEVA_FaceTemplate2 faceTemplate;
    TFacePosition facePosition;
    uint8_t hasFaceImage;
    int32_t faceImageMode; /* ZEVA_PIXEL_LAYOUT of faceImage: ZEVA_LAYOUT_GREY8 */
    uint8_t faceImage[96 * 96]; /* rows from the top of the picture */
    ZEVA_Features faceImageFeatures; /* the points the face image was cut with, frame coordinates */
    int64_t featureCount;            /* valid points in features: 0, 2 (the eyes) or 70 */
    ZEVA_Features features;          /* frame coordinates */
} TFaceInfo;

#if defined(__cplusplus)
static_assert(sizeof(TPoint) == 8, "TPoint is 8 bytes");
static_assert(sizeof(TFacePosition) == 24, "TFacePosition is 24 bytes");
static_assert(offsetof(TFacePosition, width) == 8, "TFacePosition.width at 8");
static_assert(offsetof(TFacePosition, rotation) == 16, "TFacePosition.rotation at 16");
static_assert(sizeof(ZEVA_Features) == 560, "ZEVA_Features is 560 bytes");
static_assert(sizeof(ZEVA_FaceTemplate2) == 1040, "ZEVA_FaceTemplate2 is 1040 bytes");
static_assert(offsetof(ZEVA_FaceTemplate2, version) == 4, "template version at 4");
static_assert(offsetof(ZEVA_FaceTemplate2, size) == 8, "template size at 8");
static_assert(offsetof(ZEVA_FaceTemplate2, norm) == 12, "template norm at 12");
static_assert(offsetof(ZEVA_FaceTemplate2, descriptor) == 16, "template descriptor at 16");
static_assert(sizeof(TFaceInfo) == 11776, "TFaceInfo is 11776 bytes");
static_assert(offsetof(TFaceInfo, ageGroups) == 4, "TFaceInfo.ageGroups at 4");
static_assert(offsetof(TFaceInfo, expressionValid) == 36, "TFaceInfo.expressionValid at 36");
static_assert(offsetof(TFaceInfo, anglesValid) == 48, "TFaceInfo.anglesValid at 48");
static_assert(offsetof(TFaceInfo, genderValid) == 64, "TFaceInfo.genderValid at 64");
static_assert(offsetof(TFaceInfo, livenessValid) == 72, "TFaceInfo.livenessValid at 72");
static_assert(offsetof(TFaceInfo, livenessError) == 81, "TFaceInfo.livenessError at 81");
static_assert(offsetof(TFaceInfo, imageQualityValid) == 340, "TFaceInfo.imageQualityValid at 340");
static_assert(offsetof(TFaceInfo, confidence) == 348, "TFaceInfo.confidence at 348");
static_assert(offsetof(TFaceInfo, templateValid) == 352, "TFaceInfo.templateValid at 352");
static_assert(offsetof(TFaceInfo, faceTemplate) == 356, "TFaceInfo.faceTemplate at 356");
static_assert(offsetof(TFaceInfo, facePosition) == 1400, "TFaceInfo.facePosition at 1400");
static_assert(offsetof(TFaceInfo, hasFaceImage) == 1424, "TFaceInfo.hasFaceImage at 1424");
static_assert(offsetof(TFaceInfo, faceImageMode) == 1428, "TFaceInfo.faceImageMode at 1428");
static_assert(offsetof(TFaceInfo, faceImage) == 1432, "TFaceInfo.faceImage at 1432");
static_assert(offsetof(TFaceInfo, faceImageFeatures) == 10648, "TFaceInfo.faceImageFeatures at 10648");
static_assert(offsetof(TFaceInfo, featureCount) == 11208, "TFaceInfo.featureCount at 11208");
static_assert(offsetof(TFaceInfo, features) == 11216, "TFaceInfo.features at 11216");
#else
_Static_assert(sizeof(TFaceInfo) == 11776, "TFaceInfo is 11776 bytes");
_Static_assert(sizeof(TFacePosition) == 24, "TFacePosition is 24 bytes");
_Static_assert(sizeof(ZEVA_Features) == 560, "ZEVA_Features is 560 bytes");
_Static_assert(sizeof(ZEVA_FaceTemplate2) == 1040, "ZEVA_FaceTemplate2 is 1040 bytes");
#endif

/* ------------------------------------------------------------------ lifecycle, threads, version */
/* Defined in src/api/lifecycle_api.cpp. */
/* ZEVA_Initialize also starts, on a thread of its own, the work that makes the
 * first face detection as fast as later ones (the built-in model's pages read,
 * storage for the current "InternalResizeWidth" made ready); the first
 * detection waits for it to end, and ZEVA_Finalize stops it.
 * ZEVA_Finalize gives back what ZEVA_Initialize and later calls built
 * (models' tables, caches, the worker pool's threads, which have ended when
 * it returns, kept picture buffers, trackers, the tables of the C++
 * families): a host may unload the library after it (dlclose) and load it
 * again without growing.
 * Host rule: ZEVA_Finalize, and a ZEVA_Initialize after it, must not be
 * called while any other call of the library (C++ families included) runs
 * on another thread; they do not wait for such calls, which may then use
 * what is being torn down. Let every call return first.
 * Host rule, fork: a host may fork after ZEVA_Initialize only while no other
 * of its threads is inside a library call. The child has the library as it
 * was, with the worker pool made anew (its next parallel loop starts
 * workers of its own), and may go on using it and call ZEVA_Finalize. IP
 * cameras opened before the fork stay the parent's: in the child they can
 * only be closed (see the cameras below). */
ZEVA_API int ZEVA_Initialize(void);
ZEVA_API int ZEVA_Finalize(void);
/* Stores the address of a static text; the host must not free or write it. */
ZEVA_API int ZEVA_GetVersionInfo(const char** versionText);
/* count: 1 to 1024 requested; at most the processor count is used. */
ZEVA_API int ZEVA_SetNumThreads(unsigned int count);
/* The thread count last requested (the processor count until one is),
 * not the number of threads that run: after ZEVA_SetNumThreads(64) on an
 * 8-processor machine it reports 64 while 8 work. */
ZEVA_API int ZEVA_GetNumThreads(int* count);

/* ------------------------------------------------------------------ parameters and contexts */
/* Defined in src/api/parameters_api.cpp. */
/* Contexts: sets of detection parameters and models that the _C functions
 * name by identifier (1, 2, ...; freed identifiers are reused lowest first). */
ZEVA_API int ZEVA_CreateContext_ID(int* id);
/* Frees the context with its models and its user field. */
ZEVA_API int ZEVA_FreeContext_ID(int id);
/* Stores a host pointer with the context. The library takes ownership and
 * releases it with free() when the context is freed, when the library shuts
 * down, or when another pointer replaces it: allocate it with malloc().
 * Ownership passes only on ZEVA_SUCCESS: when the call fails (bad context,
 * null field, library not initialised) the caller keeps the pointer. */
ZEVA_API int ZEVA_SetContextUserField(int id, void* field);
/* Stores the context's user field (null if never set). */
ZEVA_API int ZEVA_GetContextUserField(int id, void** field);

/* Parameters by name, for context 0 (library-wide) or a context:
 *   "FaceDetectionModel"  "default" or the path of a detection model file
 *   "LivenessModel"       "default" or the path of a liveness model file
 *   "TrimOutOfScreenFaces", "TrimFacesWithUncertainFacialFeatures"
 *                         "true" or "false" in any letter case
 *   "ComputationDelegate" "none", "cpu", "gpu" or "nnapi"
 * Names are compared exactly. Model loads return the loader's status. Model
 * files larger than any such model can be are refused before they are read:
 * a liveness model file over 64 MiB with ZEVA_E_MODEL, a detection model
 * file over 16 MiB (a complete one is 4,373,263 bytes) with
 * ZEVA_E_MALFORMED_DATA; the model in use stays. */
ZEVA_API int ZEVA_SetParameter(const char* name, const char* value);
ZEVA_API int ZEVA_SetParameter_C(const char* name, const char* value, int context);
/* Several parameters as one text, "Name=Value;Name=Value" (blanks allowed
 * around tokens; values are runs of letters, digits and _ . - / : ~ \).
 * Bytes 128 to 255 count as blanks: they separate tokens and never belong
 * to a name or value, so a path with such bytes can be given only through
 * ZEVA_SetParameter.
 * A syntax error gives ZEVA_E_PARSE with *errorPosition at the offending
 * token; a rejected pair gives the setter's status with *errorPosition just
 * past that pair. Pairs applied before an error stay applied. A text longer
 * than INT_MAX characters gives ZEVA_E_PARSE with *errorPosition INT_MAX and
 * applies nothing. */
ZEVA_API int ZEVA_SetParameters(const char* text, int* errorPosition);
ZEVA_API int ZEVA_SetParameters_C(const char* text, int* errorPosition, int context);

/* ------------------------------------------------------------------ base64 */
/* Defined in src/api/base64_api.cpp. */
/* Encodes length bytes as base64 text in lines of 64 characters separated
 * by line feeds (none at the end). *text receives a new text to release with
 * ZEVA_FreeBase64Result, or null when length is 0. A negative length, or one
 * whose text would be longer than INT_MAX characters, gives
 * ZEVA_E_BAD_ARGUMENT at once. Runs on OpenSSL: a host that initialised
 * OpenSSL itself exits only while no call runs (see the head of this
 * file). */
ZEVA_API int ZEVA_Base64(const unsigned char* data, int length, char** text);
/* Releases *text (null allowed) and sets it to null. */
ZEVA_API int ZEVA_FreeBase64Result(void** text);

/* ------------------------------------------------------------------ resource table */
/* Defined in src/api/resources_api.cpp. */
/* The resource table: five named data blocks compiled into the library,
 * "CDATA", "EYESVM", "MW", "TRRT" and "FRRT". */
/* Fills the table (ZEVA_Initialize does it too); returns the last resource's data. */
ZEVA_API const void* ZEVA_resInit(void);
/* The named resource's data, or null (unknown name, "EYESVM", table not filled). */
ZEVA_API const void* ZEVA_resData(const char* name);
/* The named resource's type text ("unknown " and its size in bytes), or null. */
ZEVA_API const char* ZEVA_resType(const char* name);

/* ------------------------------------------------------------------ images: table and raw buffers */
/* Defined in src/api/image_table_api.cpp. */
/* Image handles index the library's image table; a freed handle is reused,
 * lowest first, by the next image created.
 * Host rule: one handle is written by one call at a time, and by none while
 * another call reads it. Calls that write into a handle (the loaders and
 * ZEVA_AssignImageFromBuffer, the image operations into their destination,
 * ZEVA_MirrorImage, ZEVA_FreeImage, and the host writing through
 * ZEVA_GetImageData's pixels) replace or free pixels that a concurrent call
 * on the same handle may still be reading: the library does not guard
 * against it (the reader may use freed memory). Calls that only read a
 * handle may run together on it. */
/* A new empty RGB image, 0 by 0 pixels. */
ZEVA_API int ZEVA_CreateEmptyImage(ZEVA_ImageHandle* handle);
/* Succeeds, doing nothing, for a handle that is out of range or already free.
 * Not while another call uses the handle (see the host rule above). */
ZEVA_API int ZEVA_FreeImage(ZEVA_ImageHandle handle);
ZEVA_API int ZEVA_GetImageWidth(ZEVA_ImageHandle handle, int* width);
ZEVA_API int ZEVA_GetImageHeight(ZEVA_ImageHandle handle, int* height);
/* Makes the image's grey copy (used by detection, features and templates) now. */
ZEVA_API int ZEVA_CreateGrayscaleMode(ZEVA_ImageHandle handle);

/* Raw pixel buffers: rows from the top of the picture down; scanLine is the
 * number of bytes from the start of one row to the start of the next and must
 * be at least width times the bytes a pixel. Width and height must be at
 * least 1 and the image below 2 GiB. */
ZEVA_API int ZEVA_LoadImageFromBuffer(ZEVA_ImageHandle* handle, const unsigned char* data, int width, int height,
                                      int scanLine, ZEVA_PIXEL_LAYOUT layout);
/* Replaces the image of an existing handle. data may lie in the handle's
 * own pixels (ZEVA_GetImageData): they are read before they are replaced. */
ZEVA_API int ZEVA_AssignImageFromBuffer(ZEVA_ImageHandle handle, const unsigned char* data, int width, int height,
                                        int scanLine, ZEVA_PIXEL_LAYOUT layout);
/* Bytes that ZEVA_SaveImageToBuffer writes: width x height x bytes a pixel. */
ZEVA_API int ZEVA_GetImageBufferSize(ZEVA_ImageHandle handle, int* size, ZEVA_PIXEL_LAYOUT layout);
/* Writes packed rows (scan line = width x bytes a pixel); GREY8 is
 * round(0.299 R + 0.587 G + 0.114 B). data must hold ZEVA_GetImageBufferSize bytes.
 * data overlapping the image's own pixels (ZEVA_GetImageData) gives
 * ZEVA_E_BAD_ARGUMENT and nothing is written. */
ZEVA_API int ZEVA_SaveImageToBuffer(ZEVA_ImageHandle handle, unsigned char* data, ZEVA_PIXEL_LAYOUT layout);
/* The image's own pixel storage: rows bottom-up, scanLine the row step in
 * bytes; valid until the handle is freed or its image replaced or resized.
 * The host may write into it, but not while a call reads the handle. The
 * storage is height x scanLine bytes from pixels: the bytes of each row
 * past its pixels, up to scanLine, are the host's to read and write too
 * (what they hold is unspecified); no byte outside the storage is.
 * Outputs that overlap one another: ZEVA_E_BAD_ARGUMENT, nothing written. */
ZEVA_API int ZEVA_GetImageData(ZEVA_ImageHandle handle, unsigned char** pixels, int* width, int* height, int* scanLine,
                               ZEVA_PIXEL_LAYOUT* layout);


/* ------------------------------------------------------------------ images: files and encoded data */
/* Defined in src/api/image_files_api.cpp. */
/* BMP, JPEG and PNG files are recognised by their first bytes. A JPEG's EXIF
 * orientation is applied on loading; a quarter turn puts the upright picture
 * into a new handle, which is the one stored through handle. After a
 * decoding failure (ZEVA_E_UNKNOWN_IMAGE_TYPE, ZEVA_E_MALFORMED_DATA, or
 * ZEVA_E_READ_WRITE from the memory loaders) the handle stored through
 * handle holds an empty image and must be freed by the host. Only regular
 * files are read: a FIFO, a device or a folder gives ZEVA_E_OPEN_INPUT at
 * once. Pictures are refused when they would need more than 2 GiB of pixel
 * memory (counting the turned copy of an EXIF quarter turn), BMP files
 * shorter than their declared pixel rows, and progressive JPEG files of more
 * than 500 scans. A handle pointer inside the path's text or the data's
 * bytes gives ZEVA_E_BAD_ARGUMENT and makes no handle. */
ZEVA_API int ZEVA_LoadImageFromFile(ZEVA_ImageHandle* handle, const char* path);
/* Keeps the file's alpha channel (RGBA image; opaque where the file has none). */
ZEVA_API int ZEVA_LoadImageFromFileWithAlpha(ZEVA_ImageHandle* handle, const char* path);
/* JPEG or PNG data in memory, told apart by its first bytes whichever
 * function is called; the host's buffer is only read. */
ZEVA_API int ZEVA_LoadImageFromJpegBuffer(ZEVA_ImageHandle* handle, const unsigned char* data, int length);
ZEVA_API int ZEVA_LoadImageFromPngBuffer(ZEVA_ImageHandle* handle, const unsigned char* data, int length);
ZEVA_API int ZEVA_LoadImageFromPngBufferWithAlpha(ZEVA_ImageHandle* handle, const unsigned char* data, int length);
/* The format follows the path's ending (case-insensitive): ".bmp" 24-bit
 * BMP, ".png" 8-bit RGBA PNG, anything else RGB JPEG with the JPEG quality
 * of the library (or of the context). The file is written complete under a
 * temporary name in the same folder and then renamed over the path; a failed
 * call leaves any existing file untouched. A symbolic link is followed and
 * the file it names is replaced (the link stays). A path that exists and is
 * not a regular file (folder, FIFO, device) gives ZEVA_E_OPEN_OUTPUT. A file
 * with several hard links is replaced under this name, not written through:
 * its other names keep the old content. */
ZEVA_API int ZEVA_SaveImageToFile(ZEVA_ImageHandle handle, const char* path);
ZEVA_API int ZEVA_SaveImageToFile_C(ZEVA_ImageHandle handle, const char* path, int context);
/* quality 0 to 100 (default 90). */
ZEVA_API int ZEVA_SetJpegCompressionQuality(int quality);
ZEVA_API int ZEVA_SetJpegCompressionQuality_C(int quality, int context);

/* ------------------------------------------------------------------ images: operations */
/* Defined in src/api/image_ops_api.cpp. */
/* Each writes into a destination handle created beforehand, replacing its
 * content, size and mode; the source comes first, the destination last. The
 * source may be the destination handle itself. Coordinates are picture
 * pixels, x to the right and y down from the top row. A refused call
 * (ZEVA_E_BAD_ARGUMENT) leaves the destination unchanged. No other call may
 * use the destination handle meanwhile (see the host rule of the image
 * table). */
/* A deep copy. */
ZEVA_API int ZEVA_CopyImage(ZEVA_ImageHandle source, ZEVA_ImageHandle destination);
/* The rectangle with both corners included; parts outside the source become
 * zero (alpha included). x2 < x1, y2 < y1 or a rectangle too large to hold:
 * ZEVA_E_BAD_ARGUMENT. */
ZEVA_API int ZEVA_CopyRect(ZEVA_ImageHandle source, int x1, int y1, int x2, int y2, ZEVA_ImageHandle destination);
/* As ZEVA_CopyRect, but parts outside the source repeat its edge pixels. */
ZEVA_API int ZEVA_CopyRectReplicateBorder(ZEVA_ImageHandle source, int x1, int y1, int x2, int y2,
                                          ZEVA_ImageHandle destination);
/* Scale exactly 1 copies; otherwise the result is floor(side * (scale - 2e-16))
 * pixels a side, Lanczos when enlarging, area averaging when shrinking. The
 * scale must be finite and above 0. */
ZEVA_API int ZEVA_ResizeImage(ZEVA_ImageHandle source, ZEVA_ImageHandle destination, double scale);
/* Two factors, no copy shortcut; Lanczos when either is 1 or more. */
ZEVA_API int ZEVA_ResizeImageXY(ZEVA_ImageHandle source, ZEVA_ImageHandle destination, double scaleX, double scaleY);
/* Rotation by angle degrees (positive: clockwise) about the image centre,
 * into an image of the same size; uncovered parts are black (alpha 255). */
ZEVA_API int ZEVA_RotateImage(ZEVA_ImageHandle source, ZEVA_ImageHandle destination, double angle);
/* The same about the picture point (x, y). */
ZEVA_API int ZEVA_RotateImageCenter(ZEVA_ImageHandle source, ZEVA_ImageHandle destination, double angle, double x,
                                    double y);
/* multiplier quarter turns: 1 clockwise, -1 (or 3) counter-clockwise, 2 a half turn. */
ZEVA_API int ZEVA_RotateImage90(ZEVA_ImageHandle source, int multiplier, ZEVA_ImageHandle destination);
/* Mirrors the image in place: left to right when leftRight is true, top to bottom otherwise. */
ZEVA_API int ZEVA_MirrorImage(ZEVA_ImageHandle handle, bool leftRight);
ZEVA_API int ZEVA_MirrorImage_uchar(ZEVA_ImageHandle handle, unsigned char leftRight);
/* The destination becomes the background with the source pasted at (x, y)
 * (its top-left corner), the source's colours first matched to the part of
 * the background it covers. Source and background must be RGBA images. */
ZEVA_API int ZEVA_PutImageAdjustColors(ZEVA_ImageHandle source, int x, int y, ZEVA_ImageHandle background,
                                       ZEVA_ImageHandle destination);

/* ------------------------------------------------------------------ face detection */
/* Defined in src/api/detection_api.cpp. */
/* Detection runs with the parameters and model of the context (0: the
 * library-wide ones); an identifier that names no context detects with a
 * fixed fallback set (threshold level 4, InternalResizeWidth 128, rotations
 * handled, both trims on, the built-in model). Faces are reported in the
 * detector's order, not sorted. Images below 20 pixels on a side give
 * ZEVA_E_SMALL_IMAGE, no face ZEVA_E_NO_FACE. */
/* The first face; on failure the position is all zero. Also sets the value
 * that ZEVA_GetDetectedFaceConfidence reads. */
ZEVA_API int ZEVA_DetectFace(ZEVA_ImageHandle image, TFacePosition* facePosition);
ZEVA_API int ZEVA_DetectFace_C(ZEVA_ImageHandle image, TFacePosition* facePosition, int context);
/* Up to maxSizeInBytes / 24 faces; maxSizeInBytes below 24 gives
 * ZEVA_E_SHORT_BUFFER without detecting. *detectedCount is 0 with
 * ZEVA_E_NO_FACE. A count inside the maxSizeInBytes of facePositions gives
 * ZEVA_E_BAD_ARGUMENT without detecting. */
ZEVA_API int ZEVA_DetectMultipleFaces(ZEVA_ImageHandle image, int* detectedCount, TFacePosition* facePositions,
                                      int maxSizeInBytes);
ZEVA_API int ZEVA_DetectMultipleFaces_C(ZEVA_ImageHandle image, int* detectedCount, TFacePosition* facePositions,
                                        int maxSizeInBytes, int context);
/* A box of aspect width : height around the widest face: 1.2 face widths on
 * its shorter side (centred between the eyes and 2.4 eye distances wide when
 * refineByEyes), moved by shiftX and shiftY (fractions of the box's width and
 * height), shrunk by 1 / zoom at most and as far as needed to stay inside the
 * picture. Inclusive corners. width, height and zoom must be above 0.
 * Corners that overlap one another: ZEVA_E_BAD_ARGUMENT, nothing written. */
ZEVA_API int ZEVA_GetFacePosition(ZEVA_ImageHandle image, int width, int height, bool refineByEyes, double zoom,
                                  double shiftX, double shiftY, int* x1, int* y1, int* x2, int* y2);
ZEVA_API int ZEVA_GetFacePosition_C(ZEVA_ImageHandle image, int width, int height, bool refineByEyes, double zoom,
                                    double shiftX, double shiftY, int* x1, int* y1, int* x2, int* y2, int context);
/* That box cut into the destination handle at exactly width x height pixels. */
ZEVA_API int ZEVA_FaceCrop(ZEVA_ImageHandle image, int width, int height, bool refineByEyes, double zoom,
                           double shiftX, double shiftY, ZEVA_ImageHandle destination);
ZEVA_API int ZEVA_FaceCrop_C(ZEVA_ImageHandle image, int width, int height, bool refineByEyes, double zoom,
                             double shiftX, double shiftY, ZEVA_ImageHandle destination, int context);
/* The first face's box (0.8 by 1.2 face widths) and rough eye positions
 * (eye 1 on the left of the picture), library-wide parameters. With
 * makeImage 1, *newImage receives a new image of the box scaled to about
 * imageWidth pixels wide (imageWidth above 0); the host frees it. reserved
 * is not read. Outputs that overlap one another (newImage counts only with
 * makeImage 1): ZEVA_E_BAD_ARGUMENT, nothing written. */
ZEVA_API int ZEVA_LocateFace(ZEVA_ImageHandle image, int* x1, int* y1, int* x2, int* y2, int* eye1X, int* eye1Y,
                             int* eye2X, int* eye2Y, int makeImage, int imageWidth, int reserved,
                             ZEVA_ImageHandle* newImage);
/* InternalResizeWidth: at least 20; the detector searches a canvas of twice
 * it (at most 1024); above 512, pictures larger than 1024 pixels on a side
 * are also searched tile by tile. HandleArbitraryRotations widens the range
 * of face rotations measured from about 17 to 40 degrees either way.
 * DetermineFaceRotationAngle is stored only. */
ZEVA_API int ZEVA_SetFaceDetectionParameters(bool HandleArbitraryRotations, bool DetermineFaceRotationAngle,
                                             int InternalResizeWidth);
ZEVA_API int ZEVA_SetFaceDetectionParameters_uchar(unsigned char HandleArbitraryRotations,
                                                   unsigned char DetermineFaceRotationAngle, int InternalResizeWidth);
ZEVA_API int ZEVA_SetFaceDetectionParameters_C(bool HandleArbitraryRotations, bool DetermineFaceRotationAngle,
                                               int InternalResizeWidth, int context);
/* Threshold 1 or more (default 5): higher keeps fewer, surer faces; 40 or
 * more keeps none. */
ZEVA_API int ZEVA_SetFaceDetectionThreshold(int FaceDetectionThreshold);
ZEVA_API int ZEVA_SetFaceDetectionThreshold_C(int FaceDetectionThreshold, int context);
/* Confidence level (1 to 39) of the face of the last ZEVA_DetectFace, -1
 * when it found none, 0 before the first. */
ZEVA_API int ZEVA_GetDetectedFaceConfidence(int* confidence);

/* ------------------------------------------------------------------ facial features and eyes */
/* Defined in src/api/features_api.cpp. */
/* The 70 feature points (points 0 and 1 the eye centres) of the first face
 * detected with the context's parameters, coordinates truncated toward zero.
 * When detection fails its status is returned and all 70 points are zero. */
ZEVA_API int ZEVA_DetectFacialFeatures(ZEVA_ImageHandle image, ZEVA_Features* features);
ZEVA_API int ZEVA_DetectFacialFeatures_C(ZEVA_ImageHandle image, ZEVA_Features* features, int context);
ZEVA_API int ZEVA_DetectFacialFeaturesEx(ZEVA_ImageHandle image, ZEVA_Features* features);
/* reserved is not read. */
ZEVA_API int ZEVA_DetectFacialFeaturesEx_C(ZEVA_ImageHandle image, ZEVA_Features* features, void* reserved,
                                           int context);
ZEVA_API int ZEVA_LocateFacialFeatures(ZEVA_ImageHandle image, ZEVA_Features* features);
/* The points of the face at the host's position; no detection, no context
 * (the _C, Fast and Ex forms are the same operation). An image without
 * pixels gives ZEVA_E_BAD_ARGUMENT. */
ZEVA_API int ZEVA_DetectFacialFeaturesInRegion(ZEVA_ImageHandle image, TFacePosition* facePosition,
                                               ZEVA_Features* features);
ZEVA_API int ZEVA_DetectFacialFeaturesInRegion_C(ZEVA_ImageHandle image, TFacePosition* facePosition,
                                                 ZEVA_Features* features);
ZEVA_API int ZEVA_DetectFacialFeaturesInRegionFast(ZEVA_ImageHandle image, TFacePosition* facePosition,
                                                   ZEVA_Features* features);
ZEVA_API int ZEVA_DetectFacialFeaturesInRegionFast_C(ZEVA_ImageHandle image, TFacePosition* facePosition,
                                                     ZEVA_Features* features);
ZEVA_API int ZEVA_DetectFacialFeaturesInRegionEx(ZEVA_ImageHandle image, TFacePosition* facePosition,
                                                 ZEVA_Features* features);
ZEVA_API int ZEVA_DetectFacialFeaturesInRegionEx_C(ZEVA_ImageHandle image, TFacePosition* facePosition,
                                                   ZEVA_Features* features);
/* Eye centres (points 0 and 1) into eyes[0] and eyes[1]; on a detection
 * failure the status is returned and eyes are not written. */
ZEVA_API int ZEVA_DetectEyes(ZEVA_ImageHandle image, TPoint* eyes);
ZEVA_API int ZEVA_DetectEyes_C(ZEVA_ImageHandle image, TPoint* eyes, int context);
ZEVA_API int ZEVA_DetectEyesInRegion(ZEVA_ImageHandle image, TFacePosition* facePosition, TPoint* eyes);
ZEVA_API int ZEVA_DetectEyesInRegion_C(ZEVA_ImageHandle image, TFacePosition* facePosition, TPoint* eyes);
/* A new square image of the face framed by points 0 to 65 (about width
 * pixels a side; height is not used otherwise), and those points moved into
 * it (points 66 to 69 of newFeatures are not written). The host frees
 * *newImage. Width or height at or below 0, or points that frame no area:
 * ZEVA_E_BAD_ARGUMENT. A failing image step returns its status and leaves no
 * new image. newFeatures may be the input points themselves; outputs that
 * overlap each other or partly overlap the input points give
 * ZEVA_E_BAD_ARGUMENT and nothing is written. */
ZEVA_API int ZEVA_ExtractFaceImage(ZEVA_ImageHandle image, const ZEVA_Features* features, int width, int height,
                                   ZEVA_ImageHandle* newImage, ZEVA_Features* newFeatures);
/* The mean shape: 70 points of two floats (x, y); zeros before the first
 * initialisation. */
ZEVA_API int ZEVA_GetMeanGrid(float* points);
/* The mean shape placed on a face position, 70 points of two floats. */
ZEVA_API int ZEVA_FacePositionToGrid(const TFacePosition* facePosition, float* points);

/* ------------------------------------------------------------------ face templates and matching */
/* Defined in src/api/templates_api.cpp. */
/* Templates from an image. Each needs the recognition network built into
 * the library (ZEVA_E_MODEL otherwise). ZEVA_GetFaceTemplate detects the
 * first face with the library-wide settings (ZEVA_E_SMALL_IMAGE or
 * ZEVA_E_NO_FACE leave the result untouched) and fits its 70 points; the
 * others take the face position, the 70 points or the two eye centres from
 * the host. An image without pixels, or points so far apart that no sane
 * crop can hold them (a side above 16384 pixels or four times the larger
 * side of the picture), give ZEVA_E_BAD_ARGUMENT. */
ZEVA_API int ZEVA_GetFaceTemplate(ZEVA_ImageHandle image, ZEVA_FaceTemplate2* result);
ZEVA_API int ZEVA_GetFaceTemplateInRegion(ZEVA_ImageHandle image, const TFacePosition* position,
                                          ZEVA_FaceTemplate2* result);
ZEVA_API int ZEVA_GetFaceTemplateUsingFeatures(ZEVA_ImageHandle image, const ZEVA_Features* points,
                                               ZEVA_FaceTemplate2* result);
/* As ZEVA_GetFaceTemplateUsingFeatures; cropHandle (may be null) receives a
 * new image handle holding the 96 x 96 grey crop (free it with
 * ZEVA_FreeImage), pointsCopy (may be null) the input points. When the crop
 * handle cannot be created the template is still written and that failure's
 * status is returned. Outputs that overlap one another give
 * ZEVA_E_BAD_ARGUMENT and nothing is written (pointsCopy may be the input
 * points themselves). */
ZEVA_API int ZEVA_GetFaceTemplateUsingFeatures_GetCropped(ZEVA_ImageHandle image, const ZEVA_Features* points,
                                                          ZEVA_FaceTemplate2* result, ZEVA_ImageHandle* cropHandle,
                                                          ZEVA_Features* pointsCopy);
/* eyes: the two eye centres (eye centre 0, then 1). */
ZEVA_API int ZEVA_GetFaceTemplateUsingEyes(ZEVA_ImageHandle image, const TPoint* eyes, ZEVA_FaceTemplate2* result);

/* The similarity of two templates, from 0 to 1: the share of pairs of
 * different persons whose templates are less alike. A record whose version
 * is not 2 or 3 gives ZEVA_E_TEMPLATE_VERSION, else one without the magic
 * "zeva" ZEVA_E_TEMPLATE_MAGIC; both with a similarity of 0. Version-3
 * records with a norm of 70 or less (no clear face) have their similarities
 * raised to the 20th power. */
ZEVA_API int ZEVA_MatchFaces(const ZEVA_FaceTemplate2* a, const ZEVA_FaceTemplate2* b, float* similarity);
/* countA x countB similarities, row-major (row i: record i of list A against
 * every record of list B); a pair with a bad record gets 0. Counts of 0 or
 * less, or a product above INT32_MAX, give ZEVA_E_BAD_ARGUMENT and write
 * nothing; so does an output that overlaps either list. Runs on all pool
 * threads. */
ZEVA_API int ZEVA_MatchMultipleFaces(const ZEVA_FaceTemplate2* listA, int countA, const ZEVA_FaceTemplate2* listB,
                                     int countB, float* similarities);
/* The similarity threshold at which pairs of different persons are accepted
 * at the rate far (0 to 1): 1 - far. A rate that is NaN gives
 * ZEVA_E_BAD_ARGUMENT; others are held to 0..1. */
ZEVA_API int ZEVA_GetMatchingThresholdAtFAR(float far, float* threshold);
/* The similarity threshold at which pairs of the same person are rejected at
 * the rate frr (0 to 1), on the same scale as ZEVA_MatchFaces' similarities.
 * A rate that is NaN gives ZEVA_E_BAD_ARGUMENT; others are held to 0..1. */
ZEVA_API int ZEVA_GetMatchingThresholdAtFRR(float frr, float* threshold);

/* ------------------------------------------------------------------ cameras */
/* Defined in src/api/camera_api.cpp. */
/* IP cameras stream Motion JPEG over HTTP or HTTPS (no other protocol);
 * HTTPS certificates and host names are verified. Each open camera has a
 * transfer thread that keeps the latest complete JPEG image. Camera handles
 * index the camera table; a closed handle is reused, highest first, by a
 * later open. ZEVA_Finalize closes every camera still open.
 * A camera belongs to the process that opened it. In a child of a fork the
 * parent's cameras have no transfer thread: their grabs return
 * ZEVA_E_STREAM_CLOSED, and ZEVA_CloseVideoCamera or ZEVA_Finalize closes
 * them at once without touching the parent's stream, which goes on (the
 * child holds no copy of their connections). The child may open cameras of
 * its own.
 * HTTPS runs on OpenSSL: a host that initialised OpenSSL itself closes its
 * HTTPS cameras before it exits (see the head of this file). */
typedef enum {
    ZEVA_STREAM_MJPEG = 0
} ZEVA_VIDEOCOMPRESSIONTYPE;

/* Do nothing; kept for hosts that call them around capturing. */
ZEVA_API int ZEVA_InitializeCapturing(void);
ZEVA_API int ZEVA_FinalizeCapturing(void);
/* Opens the stream and waits for its first complete image: timeout seconds,
 * values below 4 meaning 3. user and password may be null (no
 * authentication). Returns ZEVA_SUCCESS with *camera written;
 * ZEVA_E_BAD_ARGUMENT for a null camera or url, a url over 2048 or a user or
 * password over 1024 characters, or a compression other than
 * ZEVA_STREAM_MJPEG; a positive libcurl error code when the transfer failed
 * before the first image; ZEVA_E_STREAM_CLOSED when the server ended the
 * stream first; ZEVA_E_SHORT_BUFFER for an image over 256 MiB;
 * ZEVA_E_STREAM_TIMEOUT when no image came in time. */
ZEVA_API int ZEVA_OpenIPVideoCamera(ZEVA_VIDEOCOMPRESSIONTYPE compression, const char* url, const char* user,
                                    const char* password, int timeout, ZEVA_CameraHandle* camera);
/* Stops the stream; ZEVA_E_BAD_ARGUMENT for a handle that is not open. In a
 * child of a fork, a camera of the parent is closed for the child alone and
 * at once: the parent's stream goes on. */
ZEVA_API int ZEVA_CloseVideoCamera(ZEVA_CameraHandle camera);
/* The latest image as a new image handle that the host frees. ZEVA_E_GENERAL
 * for a handle that is not open or when no image has come yet;
 * ZEVA_E_STREAM_CLOSED once the stream has ended, and always in a child of
 * a fork for a camera its parent opened; a decoding status when the image
 * does not decode (no handle is then left). */
ZEVA_API int ZEVA_GrabFrame(ZEVA_CameraHandle camera, ZEVA_ImageHandle* image);
/* The same, mirrored left to right, always as a 24-bit RGB image. */
ZEVA_API int ZEVA_GrabFrameMirrored(ZEVA_CameraHandle camera, ZEVA_ImageHandle* image);
/* A copy of the latest image's JPEG bytes; free it with ZEVA_FreeMJpegFrame.
 * Grabbing again before a new image arrives gives the same bytes. data and
 * length overlapping: ZEVA_E_BAD_ARGUMENT, nothing written. */
ZEVA_API int ZEVA_GrabMJpegFrame(ZEVA_CameraHandle camera, char** data, int* length);
/* Frees bytes from ZEVA_GrabMJpegFrame and sets *data to null; null is accepted. */
ZEVA_API int ZEVA_FreeMJpegFrame(char** data);
/* The HTTP proxy of connections opened from now on (cameras already open keep
 * theirs). host must be given; port 0 keeps the previous port (3128 at
 * first); a null user or password keeps the stored one. There is no proxy
 * until one is set, and ZEVA_Finalize forgets it. Texts over 1024
 * characters: ZEVA_E_BAD_ARGUMENT. */
ZEVA_API int ZEVA_SetHTTPProxy(const char* host, unsigned short port, const char* user, const char* password);

/* ------------------------------------------------------------------ tracker
 * A tracker follows the faces of one or more video feeds, gives them
 * persistent identities and keeps a memory of face templates. Handles of
 * freed trackers are reused by the next tracker created. *
 * Defined in src/api/tracker_*.cpp, one file per group: tracker_api.cpp
 * (trackers, their parameters, the feeder reset, the similarity-cache remap,
 * the face frame),
 * tracker_frame_api.cpp and tracker_feed_api.cpp (feeding),
 * tracker_current_face_api.cpp (the faces of the last frame),
 * tracker_tracked_attributes_api.cpp, tracker_identities_api.cpp,
 * tracker_memory_records_api.cpp, tracker_memory_match_api.cpp and
 * tracker_memory_image_api.cpp (the memory and its image). */
ZEVA_API int ZEVA_CreateTracker(ZEVA_TrackerHandle* handle);
/* Waits for every call in flight on the tracker, then frees it. */
ZEVA_API int ZEVA_FreeTracker(ZEVA_TrackerHandle handle);
/* Back to the just-created state (memory, identities, names, counters,
 * cameras, parameters); the handle and the tracker's context stay. */
ZEVA_API int ZEVA_ClearTracker(ZEVA_TrackerHandle handle);

/* Tracker parameters are named texts: 49 with defaults, plus any name the
 * host sets. "DeleteCameras" and "VideoFeedDiscontinuity" take a list of
 * camera indexes ("0, 2") and are not stored; "LoadSimilarityCache",
 * "LivenessModel", "FaceDetectionModel" and the two trim flags act at once
 * and are stored. */
ZEVA_API int ZEVA_SetTrackerParameter(ZEVA_TrackerHandle tracker, const char* name, const char* value);
/* Name=Value;Name=Value, tokens as in ZEVA_SetParameters: bytes 128 to 255
 * count as blanks, so a value with such bytes can be given only through
 * ZEVA_SetTrackerParameter. A syntax error gives ZEVA_E_PARSE with the position
 * of the offending token (or character) in *errorPosition; a rejected pair
 * gives its status with the position just past it. Pairs before the error
 * stay applied. A text longer than INT_MAX characters gives ZEVA_E_PARSE with
 * *errorPosition INT_MAX and applies nothing. */
ZEVA_API int ZEVA_SetTrackerMultipleParameters(ZEVA_TrackerHandle tracker, const char* text, int* errorPosition);
/* A stored text, else one of "MemorySize", "GetAllIDs",
 * "GetAllIDsStringLength", "TFaceInfoSize", "FaceDetectionModel",
 * "TrimOutOfScreenFaces", "TrimFacesWithUncertainFacialFeatures";
 * ZEVA_E_NAME_ABSENT for any other name. */
ZEVA_API int ZEVA_GetTrackerParameter(ZEVA_TrackerHandle tracker, const char* name, char* value,
                                      int64_t maxSizeInBytes);

/* Tracker memory image: identities, names, template records with their face
 * images and the identifier maps. Saving to a file replaces the file only
 * once the new image is complete; temporary files that saves of the same
 * path left when their process died are removed. An identifier or counter
 * that does not fit the image's 32-bit fields fails the save with
 * ZEVA_E_GENERAL. */
ZEVA_API int ZEVA_SaveTrackerMemoryToFile(ZEVA_TrackerHandle tracker, const char* path);
ZEVA_API int ZEVA_SaveTrackerMemoryToBuffer(ZEVA_TrackerHandle tracker, void* buffer, int64_t size);
ZEVA_API int ZEVA_GetTrackerMemoryBufferSize(ZEVA_TrackerHandle tracker, int64_t* size);
/* Loading creates a new tracker; on failure no tracker is left and *tracker
 * is not written. An image whose frame counter, face counter or face IDs lie
 * outside 0..2^62, or whose female means have a negative count or a sum that
 * is not finite, is refused with ZEVA_E_MALFORMED_DATA. */
ZEVA_API int ZEVA_LoadTrackerMemoryFromFile(ZEVA_TrackerHandle* tracker, const char* path);
/* Reads exactly `size` bytes at most: an image cut short is
 * ZEVA_E_READ_WRITE. */
ZEVA_API int ZEVA_LoadTrackerMemoryFromBufferEx(ZEVA_TrackerHandle* tracker, const void* buffer, int64_t size);
/* The buffer must hold a whole image: without its length, a truncated image
 * cannot be detected. Prefer ZEVA_LoadTrackerMemoryFromBufferEx. */
ZEVA_API int ZEVA_LoadTrackerMemoryFromBuffer(ZEVA_TrackerHandle* tracker, const void* buffer);
/* Recomputes the templates of the records that keep a face image. */
ZEVA_API int ZEVA_ConvertTrackerTemplates(ZEVA_TrackerHandle tracker);

/* The destination becomes a deep copy of the source (memory, identities,
 * cameras with their frames, parameters, counters) and keeps its handle and
 * its own detection context. Copying a tracker onto itself changes nothing. */
ZEVA_API int ZEVA_CopyTracker(ZEVA_TrackerHandle source, ZEVA_TrackerHandle destination);
ZEVA_API int ZEVA_CopyTrackerParameters(ZEVA_TrackerHandle source, ZEVA_TrackerHandle destination);

/* Feeds one frame of face records the host analysed itself (no pixels):
 * each face is linked to the camera's previous frame or starts a track, and
 * gets its identity. Writes the identity IDs of the faces that have one, as
 * many as maxSizeInBytes / 8 allow, and their number. A record's featureCount
 * is held to 0..70 and its livenessError text is read up to its 259 bytes.
 * A count inside the maxSizeInBytes of IDs: ZEVA_E_BAD_ARGUMENT, nothing fed. */
ZEVA_API int ZEVA_FeedFaceList(ZEVA_TrackerHandle tracker, int64_t camera, int64_t faceCount, const TFaceInfo* faces,
                               int64_t* outFaceCount, int64_t* IDs, int64_t maxSizeInBytes);

/* One video frame of a camera: its faces are located (detected, or with
 * "DetectFaceOnceEvery" N above 0 detected on every N-th frame of the camera
 * and predicted from its stored frames in between), analysed in parallel as
 * the parameters ask, and fed: the first min(maxSizeInBytes / 8, 256) of
 * them (none below 8 bytes), one for each identifier the buffer can take.
 * Writes the identity IDs (FeedFrame) or the sequence IDs
 * (FeedFrameSequenceID) of the fed faces that have one.
 * With a schedule, a camera the tracker does not have gives
 * ZEVA_E_NO_SUCH_CAMERA (camera 0 always exists); nothing is written when
 * the frame cannot be located. A count inside the maxSizeInBytes of IDs:
 * ZEVA_E_BAD_ARGUMENT, nothing fed. */
ZEVA_API int ZEVA_FeedFrame(ZEVA_TrackerHandle tracker, int64_t camera, ZEVA_ImageHandle image, int64_t* faceCount,
                            int64_t* IDs, int64_t maxSizeInBytes);
ZEVA_API int ZEVA_FeedFrameSequenceID(ZEVA_TrackerHandle tracker, int64_t camera, ZEVA_ImageHandle image,
                                      int64_t* faceCount, int64_t* IDs, int64_t maxSizeInBytes);
/* The analysed faces of the camera's next frame, as ZEVA_FeedFrame would feed
 * them, without feeding: as many records as maxSizeInBytes / sizeof(TFaceInfo)
 * allow (a negative size gives none). Changes nothing in the tracker. A count
 * inside the maxSizeInBytes of faces: ZEVA_E_BAD_ARGUMENT. */
ZEVA_API int ZEVA_GetFaceList(ZEVA_TrackerHandle tracker, int64_t camera, ZEVA_ImageHandle image, int64_t* faceCount,
                              TFaceInfo* faces, int64_t maxSizeInBytes);

/* One identity found for a template: its ID and best similarity. */
typedef struct {
    int64_t ID;
    float similarity;
    uint8_t reserved[4]; /* not written */
} TIDSimilarity;
/* The identities of the memory whose records reach `threshold` against the
 * template, each once with its best similarity, best first (equal
 * similarities by lower ID), as many as sizeInBytes / 16 allow (a negative
 * size is no room). Changes nothing in the tracker. A count inside the
 * sizeInBytes of results: ZEVA_E_BAD_ARGUMENT. */
ZEVA_API int ZEVA_TrackerMatchFaces(ZEVA_TrackerHandle tracker, const ZEVA_FaceTemplate2* faceTemplate,
                                    TIDSimilarity* results, int64_t* count, int64_t sizeInBytes, float threshold);

/* Identities. The ID arguments of GetName, LockID, UnlockID, PurgeID,
 * SetName and GetIDReassignment follow one merge step to the identity the ID
 * went into. A name protects its identity's records from eviction; LockID
 * protects the last record of an unnamed identity. SetName with "" removes a
 * name; a name shared with other identities merges them at the next feed
 * with faces; ZEVA_E_MEMORY_FULL when the name quota is reached. SetName
 * ends the ID's explicit lock whatever it returns (a non-null name). */
ZEVA_API int ZEVA_GetIDBySequenceID(ZEVA_TrackerHandle tracker, int64_t camera, int64_t sequenceID, int64_t* ID);
ZEVA_API int ZEVA_GetName(ZEVA_TrackerHandle tracker, int64_t ID, char* name, int64_t size);
ZEVA_API int ZEVA_LockID(ZEVA_TrackerHandle tracker, int64_t ID);
ZEVA_API int ZEVA_UnlockID(ZEVA_TrackerHandle tracker, int64_t ID);
ZEVA_API int ZEVA_PurgeID(ZEVA_TrackerHandle tracker, int64_t ID);
ZEVA_API int ZEVA_SetName(ZEVA_TrackerHandle tracker, int64_t ID, const char* name);
ZEVA_API int ZEVA_GetIDReassignment(ZEVA_TrackerHandle tracker, int64_t ID, int64_t* reassigned);
ZEVA_API int ZEVA_GetIDMemoryAmount(ZEVA_TrackerHandle tracker, int64_t ID, int64_t* count);
/* Identities found similar to ID in the cameras' current frames, over all
 * cameras (an ID similar in two cameras is listed twice). */
ZEVA_API int ZEVA_GetSimilarIDCount(ZEVA_TrackerHandle tracker, int64_t ID, int64_t* count);
ZEVA_API int ZEVA_GetSimilarIDList(ZEVA_TrackerHandle tracker, int64_t ID, int64_t* list, int64_t size);
/* The name of ID, then the names of its similar identities, joined by ";";
 * ZEVA_E_SHORT_BUFFER with the text cut to size - 1 bytes. */
ZEVA_API int ZEVA_GetAllNames(ZEVA_TrackerHandle tracker, int64_t ID, char* names, int64_t size);

/* Template records. Face IDs number the records; IDs are used as given. */
ZEVA_API int ZEVA_GetTrackerTemplateCount(ZEVA_TrackerHandle tracker, int64_t* count);
/* "[[from,to],...]"; release it with ZEVA_FreeTrackerIDReassingments. */
ZEVA_API int ZEVA_GetTrackerIDReassingments(ZEVA_TrackerHandle tracker, char** text);
ZEVA_API int ZEVA_FreeTrackerIDReassingments(char** text);
ZEVA_API int ZEVA_GetTrackerIDsCount(ZEVA_TrackerHandle tracker, int64_t* count);
/* The smallest min(count, size / 8) IDs, ascending. */
ZEVA_API int ZEVA_GetTrackerAllIDs(ZEVA_TrackerHandle tracker, int64_t* IDs, int64_t size);
ZEVA_API int ZEVA_GetTrackerFaceIDsCountForID(ZEVA_TrackerHandle tracker, int64_t ID, int64_t* count);
/* ZEVA_E_NO_SUCH_ID when nothing could be written. */
ZEVA_API int ZEVA_GetTrackerFaceIDsForID(ZEVA_TrackerHandle tracker, int64_t ID, int64_t* faceIDs, int64_t size);
ZEVA_API int ZEVA_GetTrackerIDByFaceID(ZEVA_TrackerHandle tracker, int64_t faceID, int64_t* ID);
ZEVA_API int ZEVA_GetTrackerFaceTemplate(ZEVA_TrackerHandle tracker, int64_t faceID,
                                         ZEVA_FaceTemplate2* faceTemplate);
/* New records refuse (ZEVA_E_MEMORY_FULL) rather than evict at "MemoryLimit".
 * ZEVA_TrackerCreateID with ID and faceID overlapping: ZEVA_E_BAD_ARGUMENT,
 * nothing made. */
ZEVA_API int ZEVA_TrackerCreateID(ZEVA_TrackerHandle tracker, const ZEVA_FaceTemplate2* faceTemplate, int64_t* ID,
                                  int64_t* faceID);
ZEVA_API int ZEVA_AddTrackerFaceTemplate(ZEVA_TrackerHandle tracker, int64_t ID,
                                         const ZEVA_FaceTemplate2* faceTemplate, int64_t* faceID);
ZEVA_API int ZEVA_DeleteTrackerFace(ZEVA_TrackerHandle tracker, int64_t faceID);
/* The record's 96 x 96 face image as a new image the host frees. */
ZEVA_API int ZEVA_GetTrackerFaceImage(ZEVA_TrackerHandle tracker, int64_t faceID, ZEVA_ImageHandle* image);
ZEVA_API int ZEVA_SetTrackerFaceImage(ZEVA_TrackerHandle tracker, int64_t faceID, ZEVA_ImageHandle image);
ZEVA_API int ZEVA_DeleteTrackerFaceImage(ZEVA_TrackerHandle tracker, int64_t faceID);

/* Results of one face of a camera's current frame, named by identity ID (as
 * the face received it in its feed) or by sequence ID. ZEVA_E_NO_SUCH_CAMERA,
 * ZEVA_E_NO_SUCH_ID, or ZEVA_E_VALUE_ABSENT when the value was not computed;
 * the output is written only on success. The feature points are the smoothed
 * ones while "SmoothFacialFeatures" is true. */
ZEVA_API int ZEVA_GetTrackerEyes(ZEVA_TrackerHandle tracker, int64_t camera, int64_t ID, TPoint* eyes);
ZEVA_API int ZEVA_GetTrackerEyesBySequenceID(ZEVA_TrackerHandle tracker, int64_t camera, int64_t sequenceID,
                                             TPoint* eyes);
ZEVA_API int ZEVA_GetTrackerFacialFeatures(ZEVA_TrackerHandle tracker, int64_t camera, int64_t ID,
                                           ZEVA_Features* features);
ZEVA_API int ZEVA_GetTrackerFacialFeaturesBySequenceID(ZEVA_TrackerHandle tracker, int64_t camera,
                                                       int64_t sequenceID, ZEVA_Features* features);
ZEVA_API int ZEVA_GetTrackerFaceTemplateBySequenceID(ZEVA_TrackerHandle tracker, int64_t camera, int64_t sequenceID,
                                                     ZEVA_FaceTemplate2* faceTemplate);
ZEVA_API int ZEVA_GetTrackerFacePosition(ZEVA_TrackerHandle tracker, int64_t camera, int64_t ID,
                                         TFacePosition* position);
ZEVA_API int ZEVA_GetTrackerFacePositionBySequenceID(ZEVA_TrackerHandle tracker, int64_t camera,
                                                     int64_t sequenceID, TFacePosition* position);

/* Attributes of a face of a camera's current frame as "Name=value" items
 * joined by ";" (no blanks). attributeNames: item names joined by ";" (a
 * final ";" allowed), each exactly one of "Age", "Gender", "Expression",
 * "Angles", "Liveness", "LivenessError", "ImageQuality", "Confidence" and
 * "FaceNum" (the face ID, written without name). Age, smile, eyes open and
 * liveness are smoothed over the camera's stored frames as the tracker's
 * "SmoothAttribute..." parameters say. ZEVA_E_BAD_ATTRIBUTE_NAME for any other
 * name, ZEVA_E_VALUE_ABSENT for an item not computed for the face (or a
 * smoothed liveness over fewer than "LivenessFramesCount" values),
 * ZEVA_E_SHORT_BUFFER when the text and its NUL do not fit; the buffer is
 * written only on success. */
ZEVA_API int ZEVA_GetTrackerFacialAttribute(ZEVA_TrackerHandle tracker, int64_t camera, int64_t ID,
                                            const char* attributeNames, char* attributeValues, int64_t bufferSize);
ZEVA_API int ZEVA_GetTrackerFacialAttributeBySequenceID(ZEVA_TrackerHandle tracker, int64_t camera,
                                                        int64_t sequenceID, const char* attributeNames,
                                                        char* attributeValues, int64_t bufferSize);

/* ------------------------------------------------------------------ attributes */
/* Defined in src/api/attributes_api.cpp. */
/* Loads the filter description of the attribute classifiers; ZEVA_Initialize
 * calls it as its last step. */
ZEVA_API int ZEVA_InitializeAttributeDetection(void);
/* The attribute text of the face whose 70 feature points are given.
 * attributeNames: names joined by ";" (a final ";" allowed) out of "Age",
 * "Gender", "AgeGroups", "Expression", "Angles" and "Liveness"; anything else
 * gives ZEVA_E_BAD_ARGUMENT. The entries, in request order, are joined by
 * "; ". A text not shorter than bufferSize gives ZEVA_E_SHORT_BUFFER and the
 * buffer is not touched. The context only chooses the liveness model; a
 * liveness network whose score is not a finite number has failed: the call
 * gives ZEVA_E_MODEL and no text. */
ZEVA_API int ZEVA_DetectFacialAttributeUsingFeatures(ZEVA_ImageHandle image, const ZEVA_Features* features,
                                                     const char* attributeNames, char* attributeValues,
                                                     long long bufferSize);
ZEVA_API int ZEVA_DetectFacialAttributeUsingFeatures_C(ZEVA_ImageHandle image, const ZEVA_Features* features,
                                                       const char* attributeNames, char* attributeValues,
                                                       long long bufferSize, int context);
/* Reads the value called valueName out of an attribute text: ZEVA_E_NAME_ABSENT
 * when no entry has that name, ZEVA_E_PARSE for a malformed entry before it,
 * a value that is not a number, or a text longer than INT_MAX characters.
 * A value ends at the first character that is not a letter, digit, "_",
 * ".", "-" or "+": the decimal point is always a full stop, and "1,5" reads as 1
 * (the comma ends the value, as the end of an entry does). */
ZEVA_API int ZEVA_GetValueConfidence(const char* attributeText, const char* valueName, float* value);

#ifdef __cplusplus
} /* extern "C" */

/* Tracker functions with C++ linkage. */
/* Empties the tracker table, freeing every tracker in it. */
ZEVA_API int ZEVA_InitFeeder();
/* Remap of face numbers into the similarity cache; count 0 empties it. */
ZEVA_API int ZEVA_SetTrackerSimilarityCacheRemap(ZEVA_TrackerHandle tracker, const int* remap, int count);
/* Writes 1 when NO record carries the ID and 0 when one does (the flag
 * marks absence; hosts rely on this published behaviour). */
ZEVA_API int ZEVA_GetIDPresence(ZEVA_TrackerHandle tracker, long long ID, int* flag);
/* The square face frame around the eye centres (points 0 and 1), and the
 * frame of a face position (0.55 w to the sides, 0.4 w above, 0.7 w below).
 * Corners that overlap one another: ZEVA_E_BAD_ARGUMENT, nothing written. */
ZEVA_API int ZEVA_GetFaceFrame(const ZEVA_Features* features, int* x1, int* y1, int* x2, int* y2);
ZEVA_API int ZEVA_GetFaceFrameByFacePosition(const TFacePosition* position, int* x1, int* y1, int* x2, int* y2);
#endif

/* ------------------------------------------------------------------ CImage (C++ hosts) */
/* Defined in src/api/cimage.cpp. */
#ifdef __cplusplus
#include <string>
#include <vector>

/* One image handle with its height and width, and the image, detection,
 * feature and template functions as methods returning their results by
 * value. Every method uses the library-wide settings (context 0) and drops
 * the status codes, except Save. The object owns its handle: the destructor
 * frees it, an adopted one too. */
class ZEVA_API CImage {
private:
    int handle;
    int height;
    int width;

public:
    CImage();                       /* a new empty image */
    explicit CImage(int handle);    /* adopts the handle */
    CImage(const CImage& other);    /* an independent copy of other's image */
    explicit CImage(std::string path);
    ~CImage();
    CImage& operator=(const CImage&) = delete;

    void PopulateHeightAndWidth();
    void ReloadFromHandle();
    void CheckForError(int status);

    CImage Copy();
    CImage Resize(double factor);
    CImage Rotate(double angle);
    CImage RotateCenter(double angle, double x, double y);
    CImage Rotate90(int multiplier);
    CImage CopyRect(int x1, int y1, int x2, int y2);
    CImage CopyRectReplicateBorder(int x1, int y1, int x2, int y2);
    /* Both turn this image in place too, then return a copy of it. */
    CImage MirrorVertical();
    CImage MirrorHorizontal();

    TFacePosition DetectFace();
    std::vector<TFacePosition> DetectMultipleFaces(); /* at most 1024 */
    std::vector<TPoint> DetectEyes();
    std::vector<TPoint> DetectEyesInRegion(const TFacePosition& face);
    std::vector<TPoint> DetectFacialFeatures();
    std::vector<TPoint> DetectFacialFeaturesInRegion(const TFacePosition& face);

    ZEVA_FaceTemplate2 GetFaceTemplate();
    ZEVA_FaceTemplate2 GetFaceTemplateInRegion(const TFacePosition& face);
    /* From the vector's first two points; throws std::out_of_range when it
     * has fewer. */
    ZEVA_FaceTemplate2 GetFaceTemplateUsingEyes(const std::vector<TPoint>& eyes);

    /* The status of the save. */
    int Save(std::string path);

    const int& Handle;
    const int& Height;
    const int& Width;
};
#endif

#endif /* ZEVA_H */
