#include "pool/thread_scratch.h"

#include <mutex>
#include <vector>

#include "pool/never_destroyed.h"
#include "pool/page_memory.h"
#include "pool/thread_store.h"

namespace {

// Floats the scratch starts with: the detector's first layer on a
// 1024-pixel canvas needs 52,587 (a 7-row band of its three channels, a
// ring of three output rows and the pooling's two rows).
constexpr size_t kUsualFloats = size_t(64) << 10;

page_memory::Vector<float>& scratch() {
    static zeva::ThreadLocal<page_memory::Vector<float>> s;
    return s.get();
}

// The scratch made ready by prepare_spare_thread_scratch, until a thread
// takes it.
struct Spare {
    std::mutex mutex;
    page_memory::Vector<float> floats;  // guarded by mutex
};
Spare& spare() {
    static zeva::NeverDestroyed<Spare> s;  // threads may ask during exit
    return s.value;
}

}  // namespace

float* thread_scratch_floats(size_t n) {
    page_memory::Vector<float>& s = scratch();
    if (s.empty()) {
        Spare& sp = spare();
        std::lock_guard<std::mutex> lock(sp.mutex);
        s.swap(sp.floats);
    }
    if (s.size() < n) s.resize(n, 0.f);
    return s.data();
}

void prepare_thread_scratch() {
    page_memory::Vector<float>& s = scratch();
    if (s.size() < kUsualFloats) s.resize(kUsualFloats, 0.f);
}

void release_spare_thread_scratch() {
    page_memory::Vector<float> drop;
    Spare& sp = spare();
    std::lock_guard<std::mutex> lock(sp.mutex);
    drop.swap(sp.floats);
}

void prepare_spare_thread_scratch() {
    Spare& sp = spare();
    {
        std::lock_guard<std::mutex> lock(sp.mutex);
        if (!sp.floats.empty()) return;
    }
    page_memory::Vector<float> fresh(kUsualFloats, 0.f);  // every page written
    std::lock_guard<std::mutex> lock(sp.mutex);
    if (sp.floats.empty()) sp.floats.swap(fresh);
}
