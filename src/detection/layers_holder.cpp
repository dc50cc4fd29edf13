#include "detection/layers_holder.h"
#include "detection/blocked_weights.h"
#include "detection/detect_pass.h"
#include "detection/detection_warm_up.h"

#include <cstring>

#include "frame/parameters.h"
#include "frame/unit_hooks.h"
#include "pool/never_destroyed.h"
#include "zeva.h"

namespace {
zeva::NeverDestroyed<layers_holder> g_default_holder(&default_layers, &defaultBoxes, "default");
zeva::NeverDestroyed<DetectionModelCache> g_file_models;
}  // namespace

layers_holder& layers_holder::default_holder = g_default_holder.value;
DetectionModelCache& layers = g_file_models.value;

corvaneMutex& detection_models_mutex() {
    static corvaneMutex m;
    return m;
}

layers_holder::layers_holder(LayerMap* layerMap, CNN_Weights* boxRecord, const char* text)
    : name(text ? text : ""), boxes(boxRecord), layers(layerMap) {}

void layers_holder::assign(LayerMap* layerMap, CNN_Weights* boxRecord, const char* text) {
    layers = layerMap;
    boxes = boxRecord;
    // A fresh string, so that a long path held before goes with the old one
    // (assigning into `name` would keep its room in a holder that is never
    // destroyed).
    std::string(text ? text : "").swap(name);
}

const CNN_Weights* layers_holder::layer(const std::string& layerName) const {
    if (!layers) return nullptr;
    auto it = layers->find(layerName);
    return it == layers->end() ? nullptr : it->second;
}

layers_holder layers_holder::builtin() { return layers_holder(&default_layers, &defaultBoxes, "default"); }

layers_holder layers_holder::copy_default() {
    corvaneMutex::scoped_lock lock(detection_models_mutex());
    return default_holder;
}

size_t CachedDetectionModelCount() {
    corvaneMutex::scoped_lock lock(detection_models_mutex());
    return layers.size();
}

int LoadWeightsFromFile(const char* path, layers_holder& holder) {
    if (!path) return ZEVA_E_BAD_ARGUMENT;
    if (std::strcmp(path, "default") == 0) {
        corvaneMutex::scoped_lock lock(detection_models_mutex());
        holder.assign(&default_layers, &defaultBoxes, "default");
        return ZEVA_SUCCESS;
    }

    file_reader in(path);
    if (!in.ok()) return ZEVA_E_OPEN_INPUT;
    // Refused unread, as a model that fails its checks is.
    if (in.remaining() > kMaxDetectionModelFileBytes) return ZEVA_E_MALFORMED_DATA;
    uint32_t stored = 0;
    int status = ReadDetectionModelHeader(in, stored);
    if (status != ZEVA_SUCCESS) return status;

    const DetectionModelKey key(std::string(path) + "1", int32_t(stored));
    {
        corvaneMutex::scoped_lock lock(detection_models_mutex());
        auto it = layers.find(key);
        if (it != layers.end()) {
            holder.assign(&it->second.first, it->second.second, path);
            return ZEVA_SUCCESS;
        }
    }

    // Read and check outside the lock; only a complete, checked model enters
    // the cache.
    DetectionModel model;
    status = ReadDetectionModelRecords(in, stored, model);
    if (status != ZEVA_SUCCESS) return status;

    corvaneMutex::scoped_lock lock(detection_models_mutex());
    auto inserted = layers.emplace(key, DetectionModel());
    if (inserted.second) inserted.first->second = std::move(model);
    else clear_weights(model);  // another load of the same file came first
    holder.assign(&inserted.first->second.first, inserted.first->second.second, path);
    return ZEVA_SUCCESS;
}

int InitializeFaceDetectionCNN() {
    stop_detection_warm_up();  // an earlier one reads default_layers
    // The built-in arrays last as long as the library: their regrouped
    // copies are cached from now until shutdown.
    for (CNN_Weights& l : Detection_CNN_Weights) {
        default_layers[l.name] = &l;
        blocked_weights::keep(l.weights);
    }
    // The first detection pass should cost what later ones do: the model's
    // pages and the storage of a pass at the working size of the current
    // InternalResizeWidth are made ready from the library's start on, in
    // the background, rather than by page faults in that pass.
    start_detection_warm_up(default_layers, &defaultBoxes, detection_working_size(get_paramInternalResizeWidth()));
    return 0;
}

int FinalizeFaceDetectionCNN() {
    stop_detection_warm_up();  // before the storage it makes ready is released
    corvaneMutex::scoped_lock lock(detection_models_mutex());
    for (auto& entry : layers) clear_weights(entry.second);
    layers.clear();
    // The file models are gone: context 0 falls back to the built-in model.
    layers_holder::default_holder.assign(&default_layers, &defaultBoxes, "default");
    // What the built-in model's passes built goes back to the system too.
    blocked_weights::forget_all();
    default_layers.clear();
    return 0;
}
