// The detection model a detection uses, and where models come from.
//
// A `layers_holder` names one model: the built-in one ("default") or one
// read from a model file (its path). It owns only its name; the model
// belongs to the registry (built-in) or to the cache of file models, which
// keeps every model until ZEVA_Finalize, so a copied holder stays valid for
// a whole detection.
//
// How the detector gets its model:
//   * context 0: `layers_holder h = layers_holder::copy_default();`
//   * context k: GetDetectionSnapshot (detection/detection_snapshot.h) copies the
//     context's holder under the context table's mutex;
//   * then `h.layer("conv1")` gives the layer record (null if absent) and
//     `h.boxes` the prior-box record (kh rows of 4 floats).
// Never read `layers_holder::default_holder` directly: a model load may be
// changing it; copy_default() copies it under the models' mutex.
#pragma once

#include <string>

#include "detection/detection_cnn_weights.h"
#include "detection/detection_model_file.h"
#include "frame/locks.h"

struct layers_holder {
    std::string name;                // "default" or the model file's path
    CNN_Weights* boxes = nullptr;    // prior-box record
    LayerMap* layers = nullptr;      // layer name -> record

    layers_holder() = default;
    // A null text gives an empty name.
    layers_holder(LayerMap* layerMap, CNN_Weights* boxRecord, const char* text);
    void assign(LayerMap* layerMap, CNN_Weights* boxRecord, const char* text);

    // The named layer, or null when the holder names no model or the model
    // has no such layer.
    const CNN_Weights* layer(const std::string& layerName) const;

    // A holder naming the built-in model.
    static layers_holder builtin();
    // A copy of the library-wide holder (context 0), taken under the
    // models' mutex.
    static layers_holder copy_default();

    // The library-wide holder, used by context 0. Guarded by
    // detection_models_mutex().
    static layers_holder& default_holder;
};

// Guards the cache of file models and layers_holder::default_holder. Lock
// order: the context table's mutex before this one.
corvaneMutex& detection_models_mutex();

// Models read from files, keyed by (path + "1", stored checksum).
using DetectionModelKey = std::pair<std::string, int32_t>;
using DetectionModelCache = std::map<DetectionModelKey, DetectionModel>;
// The cache itself; read it only under detection_models_mutex().
extern DetectionModelCache& layers;

// Points `holder` at the model of `path`: "default" selects the built-in
// model; otherwise the file is read (or found in the cache) and checked.
// On failure the holder is unchanged. Statuses: ZEVA_SUCCESS,
// ZEVA_E_OPEN_INPUT, ZEVA_E_READ_WRITE, ZEVA_E_MALFORMED_DATA,
// ZEVA_E_BAD_ARGUMENT (null path). The holder is written under the models'
// mutex, so it may be the library-wide holder.
int LoadWeightsFromFile(const char* path, layers_holder& holder);

// Number of models in the cache (under the mutex).
size_t CachedDetectionModelCount();
