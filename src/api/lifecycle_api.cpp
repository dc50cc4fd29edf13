// Exported lifecycle functions. ZEVA_Initialize and ZEVA_Finalize: the start
// and the end of the library's working life; both run under the
// initialisation lock as writer. Then the pool's thread count and the
// version text.
#include <atomic>

#include "camera/camera_table.h"
#include "camera/curl_library.h"
#include "frame/export_guard.h"
#include "frame/globals.h"
#include "frame/unit_hooks.h"
#include "pool/never_destroyed.h"
#include "pool/page_store.h"
#include "pool/parallel_for.h"
#include "pool/thread_scratch.h"
#include "pool/thread_store.h"
#include "tracker/similarity_cache.h"
#include "tracker/tracker_table.h"
#include "zeva.h"
#include "zeva_revision.h"

corvaneMutex* corvaneMutex_camlib = nullptr;
corvaneMutex* corvaneMutex_params = nullptr;
corvaneMutex* corvaneMutex_images = nullptr;
corvaneMutex* corvaneMutex_detectedfaceconfidence = nullptr;
corvaneMutex* corvaneMutex_paramHTTPProxy = nullptr;
corvaneMutex* corvaneMutex_paramHandleArbitraryRotations = nullptr;
corvaneMutex* corvaneMutex_paramDetermineFaceRotationAngle = nullptr;
corvaneMutex* corvaneMutex_paramTrimOutOfScreenFaces = nullptr;
corvaneMutex* corvaneMutex_paramTrimFacesWithUncertainFacialFeatures = nullptr;
corvaneMutex* corvaneMutex_paramInternalResizeWidth = nullptr;
corvaneMutex* corvaneMutex_paramThreshold1 = nullptr;
corvaneMutex* corvaneMutex_paramThreshold2 = nullptr;
corvaneMutex* corvaneMutex_JpegQuality = nullptr;

namespace {

std::atomic<bool> initialize_flag{false};

// Creation order; shutdown destroys them in its own order below.
corvaneMutex** const kGlobalMutexes[] = {
    &corvaneMutex_camlib,
    &corvaneMutex_params,
    &corvaneMutex_images,
    &corvaneMutex_detectedfaceconfidence,
    &corvaneMutex_paramHTTPProxy,
    &corvaneMutex_paramHandleArbitraryRotations,
    &corvaneMutex_paramDetermineFaceRotationAngle,
    &corvaneMutex_paramTrimOutOfScreenFaces,
    &corvaneMutex_paramTrimFacesWithUncertainFacialFeatures,
    &corvaneMutex_paramInternalResizeWidth,
    &corvaneMutex_paramThreshold1,
    &corvaneMutex_paramThreshold2,
    &corvaneMutex_JpegQuality,
};

void destroy_mutex(corvaneMutex*& m) {
    delete m;
    m = nullptr;
}

}  // namespace

mt_rwmutex& initialize_mutex() {
    static zeva::NeverDestroyed<mt_rwmutex> m;
    return m.value;
}

bool zeva::library_initialized() { return initialize_flag.load(std::memory_order_acquire); }

extern "C" ZEVA_API int ZEVA_Initialize(void) {
    return zeva::guarded_call([] {
        auto_rwlocker lock(initialize_mutex(), auto_rwlocker::writer);
        if (initialize_flag.load()) return ZEVA_SUCCESS;

        for (corvaneMutex** m : kGlobalMutexes) *m = new corvaneMutex;
        InitializeFaceDetectionCNN();
        ImageTable_Reset();
        FillResourceTable();
        BuildRecognitionLayerMap();
        // The facial-feature cascade is built by the detector's start-up work
        // (InitializeFaceDetectionCNN) 50 ms on, or at its first use.
        INIT_PARALLEL_FOR();
        ResetTrackerTable();
        // The library-wide liveness model is built at its first use.
        (void)InitializeAttributeDetection();
        InitializeCameraTransfers();

        initialize_flag.store(true, std::memory_order_release);
        return ZEVA_SUCCESS;
    });
}

extern "C" ZEVA_API int ZEVA_Finalize(void) {
    return zeva::guarded_call([] {
        auto_rwlocker lock(initialize_mutex(), auto_rwlocker::writer);
        if (!initialize_flag.load()) return ZEVA_SUCCESS;

        FIN_PARALLEL_FOR();
        CloseAllCameras();
        destroy_mutex(corvaneMutex_camlib);
        DeleteCamerasStructs();
        ImageTable_FreeAll();
        FinalizeFaceDetectionCNN();  // stops the start-up work, which may build the feature model
        ReleaseFeatureModel();
        ReleaseRecognitionModel();
        FinalizeAttributeDetection();
        ReleaseAllContexts();
        ResetTrackerTable();
        ReleaseSimilarityCache();
        ReleaseClassicalTables();
        ReleasePrimitiveTables();
        release_spare_thread_scratch();
        zeva::thread_store::release_all();  // every thread's scratch, this one's too
        page_store::release_kept();  // what all of it freed goes back to the system
        destroy_mutex(corvaneMutex_params);
        destroy_mutex(corvaneMutex_images);
        destroy_mutex(corvaneMutex_detectedfaceconfidence);
        ResetHTTPProxySettings();
        destroy_mutex(corvaneMutex_paramHTTPProxy);
        destroy_mutex(corvaneMutex_paramHandleArbitraryRotations);
        destroy_mutex(corvaneMutex_paramDetermineFaceRotationAngle);
        destroy_mutex(corvaneMutex_paramTrimOutOfScreenFaces);
        destroy_mutex(corvaneMutex_paramTrimFacesWithUncertainFacialFeatures);
        destroy_mutex(corvaneMutex_paramInternalResizeWidth);
        destroy_mutex(corvaneMutex_paramThreshold1);
        destroy_mutex(corvaneMutex_paramThreshold2);
        destroy_mutex(corvaneMutex_JpegQuality);
        release_curl_library();

        initialize_flag.store(false, std::memory_order_release);
        return ZEVA_SUCCESS;
    });
}

extern "C" ZEVA_API int ZEVA_SetNumThreads(unsigned int count) {
    return zeva::exported_call([&] {
        if (count < 1 || count > 1024) return ZEVA_E_BAD_ARGUMENT;
        SET_NUM_THREADS(static_cast<int>(count));
        return ZEVA_SUCCESS;
    });
}

extern "C" ZEVA_API int ZEVA_GetNumThreads(int* count) {
    return zeva::exported_call([&] {
        if (!count) return ZEVA_E_BAD_ARGUMENT;
        *count = GET_NUM_THREADS();
        return ZEVA_SUCCESS;
    });
}

// The TensorFlow Lite field names the library's own runner (src/tflite)
// by the last revision that changed it; the interface version it follows
// stays the one the text has always given.
#define ZEVA_TFLITE_REVISION ZEVA_TFLITE_RUNNER_REVISION

namespace {
// Hosts may parse this text: keep its form.
const char kVersionText[] = "ZEVA: master, " ZEVA_SOURCE_REVISION
                            ", NO_TAG;TENSORFLOW: HEAD, " ZEVA_TFLITE_REVISION ", v2.13.1";
}  // namespace

// Works whether or not the library is initialised.
extern "C" ZEVA_API int ZEVA_GetVersionInfo(const char** versionText) {
    zeva::release_idle_buffers();
    if (!versionText) return ZEVA_E_BAD_ARGUMENT;
    *versionText = kVersionText;
    return ZEVA_SUCCESS;
}
