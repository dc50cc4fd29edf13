// A run-once for what the library builds on first use and gives back at
// ZEVA_Finalize (a host that unloads the library after it must get the
// memory back): call() runs its function the first time and again after
// reset(); a call that finds it running waits for it, as std::call_once
// does, and one whose function threw tries again. reset() runs only while
// no call() can, as in the library's shutdown.
#pragma once

#include <atomic>
#include <mutex>

namespace zeva {

class ResettableOnce {
public:
    template <class F>
    void call(F&& f) {
        if (done_.load(std::memory_order_acquire)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_.load(std::memory_order_relaxed)) return;
        f();
        done_.store(true, std::memory_order_release);
    }
    void reset() { done_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> done_{false};
    std::mutex mutex_;
};

}  // namespace zeva
