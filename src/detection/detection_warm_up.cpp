#include "detection/detection_warm_up.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "detection/blocked_weights.h"
#include "detection/cnn_kernels.h"
#include "detection/detect_pass.h"
#include "detection/detection_cnn_weights.h"
#include "pool/thread_scratch.h"

namespace {

struct WarmUp {
    std::mutex mutex;  // guards thread
    std::thread thread;
    std::atomic<bool> running{false};  // lets passes skip the mutex once it has ended
    std::atomic<bool> stop{false};
};

WarmUp& warm_up() {
    static WarmUp* w = new WarmUp;  // never destroyed: a pass may ask for it during exit
    return *w;
}

void join_locked(WarmUp& w) {
    if (w.thread.joinable()) w.thread.join();
    w.running.store(false, std::memory_order_release);
}

// On processors with the lanes engine the layers' regrouped weights are
// built on a layer's first use; build them here so that the first pass does
// not pay for it.
void prepare_blocked_weights(const DetectionLayers& layers, const std::atomic<bool>& stop) {
    if (!cnn_kernels::ops().lanes_positions) return;
    std::vector<float> scratch;
    for (const auto& named : layers) {
        if (stop.load(std::memory_order_relaxed)) return;
        const CNN_Weights* l = named.second;
        if (l && l->count_out >= blocked_weights::kBlock) blocked_weights::of(*l, scratch);
    }
    // the first head's two layers, which a pass runs as one
    auto loc = layers.find("multilbox.loc_layers.0"), conf = layers.find("multilbox.conf_layers.0");
    if (loc != layers.end() && conf != layers.end() && loc->second && conf->second)
        blocked_weights::of_joined(*loc->second, *conf->second, scratch);
}

}  // namespace

void start_detection_warm_up(const DetectionLayers& layers, int workingSize) {
    WarmUp& w = warm_up();
    std::lock_guard<std::mutex> lock(w.mutex);
    join_locked(w);
    w.stop.store(false, std::memory_order_relaxed);
    w.running.store(true, std::memory_order_release);
    try {
        w.thread = std::thread([&layers, workingSize, &w] {
            // Read page by page rather than mapped in one call first: the
            // reading can stop between pages when ZEVA_Finalize asks.
            ReadBuiltinDetectionModel(&w.stop);
            if (!w.stop.load(std::memory_order_relaxed)) prepare_blocked_weights(layers, w.stop);
            if (!w.stop.load(std::memory_order_relaxed)) prepare_detection_storage(layers, workingSize, &w.stop);
            if (!w.stop.load(std::memory_order_relaxed)) prepare_spare_thread_scratch();
        });
    } catch (const std::system_error&) {
        w.running.store(false, std::memory_order_release);  // no thread: passes make their storage ready
    }
}

void finish_detection_warm_up() {
    WarmUp& w = warm_up();
    if (!w.running.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(w.mutex);
    join_locked(w);
}

void stop_detection_warm_up() {
    WarmUp& w = warm_up();
    w.stop.store(true, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(w.mutex);
    join_locked(w);
}
