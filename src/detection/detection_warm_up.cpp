#include "detection/detection_warm_up.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "detection/blocked_weights.h"
#include "detection/cnn_kernels.h"
#include "detection/detect_pass.h"
#include "detection/tensor_allocator.h"
#include "features/feature_model.h"
#include "pool/never_destroyed.h"
#include "pool/page_memory.h"
#include "pool/parallel_for.h"
#include "pool/resettable_once.h"
#include "pool/thread_scratch.h"

namespace {

// Threads of the work: one alone took about 16 ms.
constexpr unsigned kThreads = 2;
// Side of the canvas of the small pass: large enough for the second head
// (the third uses the same kernels).
constexpr int kSmallCanvas = 256;
// The warm-up's threads wait this long before their first step, unless
// ZEVA_Finalize comes first: a short-lived tool (`zeva version`) then pays
// for no step.
constexpr std::chrono::milliseconds kStartDelay{2};
// The facial-feature model is built only this long after the warm-up
// began, and only if no pass has begun by then: a host that detects at once
// would share its cores with the build (the first full detection then
// builds it, as without the warm-up).
constexpr std::chrono::milliseconds kFeatureModelDelay{50};
// Model pages read in one step.
constexpr size_t kReadStepBytes = size_t(256) << 10;

thread_local bool t_warmUpThread = false;  // set on the warm-up's own threads

// The steps, taken in turn by whichever thread is free. Each is short (a
// layer's weights, 2 MiB of pages, the model pages read in one step), so that stopping
// waits for little; only the last, the facial-feature model's build, takes
// 8-25 ms once it has begun.
struct Plan {
    std::vector<std::function<void()>> steps;
    size_t passFrom = 0;  // steps from here on help only ahead of the first pass
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> passBegun{false};  // the steps from passFrom are skipped then
    std::atomic<int> threadsRunning{0};  // 1 while the warm-up's threads have not all ended
    std::mutex stopMutex;
    std::condition_variable stopped;

    void ask_to_stop() {
        std::lock_guard<std::mutex> lock(stopMutex);
        stop.store(true, std::memory_order_relaxed);
        stopped.notify_all();
    }
    // Waits for kStartDelay or for ask_to_stop, whichever comes first.
    void delay_start() { wait_until(std::chrono::steady_clock::now() + kStartDelay); }
    // Waits until `t` or for ask_to_stop, whichever comes first.
    void wait_until(std::chrono::steady_clock::time_point t) {
        std::unique_lock<std::mutex> lock(stopMutex);
        stopped.wait_until(lock, t, [this] { return stop.load(std::memory_order_relaxed); });
    }

    // Runs steps before `end` while any is left.
    void run(size_t end) {
        while (!stop.load(std::memory_order_relaxed) && next.load(std::memory_order_relaxed) < end) {
            const size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= end) return;
            try {
                steps[i]();
            } catch (...) {
                // out of memory: the pass does without this step's work
            }
        }
    }
};

// The storage of a pass's maps, taken by the first of its steps, then made
// present slice by slice. A take that throws (no memory) is tried again by
// the next step: std::call_once does not survive a throw under every
// threads library (ThreadSanitizer's waits for ever).
struct FreshStorage {
    std::vector<size_t> bytes;
    zeva::ResettableOnce taken;
    std::unique_ptr<tensor_memory::PassStorage> storage;  // set once, under taken
};

struct WarmUp {
    std::mutex mutex;  // guards threads and plan
    std::vector<std::thread> threads;
    std::shared_ptr<Plan> plan;
    std::atomic<bool> running{false};  // lets passes skip the mutex once it has ended
};

WarmUp& warm_up() {
    static zeva::NeverDestroyed<WarmUp> w;  // a pass may ask for it during exit
    return w.value;
}

void join_locked(WarmUp& w) {
    for (std::thread& t : w.threads) t.join();
    std::vector<std::thread>().swap(w.threads);
    w.plan.reset();
    w.running.store(false, std::memory_order_release);
}

size_t weight_floats(const CNN_Weights& l) {
    if (l.count_out <= 0 || l.kw <= 0 || l.kh <= 0 || l.depth_in <= 0) return 0;
    return size_t(l.count_out) * size_t(l.kw) * size_t(l.kh) * size_t(l.depth_in);
}

// Reading the model's arrays, in steps of about kReadStepBytes.
void add_reads(const std::vector<std::pair<const void*, size_t>>& arrays, Plan& plan) {
    std::vector<std::pair<const void*, size_t>> step;
    size_t bytes = 0;
    auto flush = [&] {
        if (step.empty()) return;
        plan.steps.emplace_back([arrays = std::move(step)] {
            for (const auto& a : arrays) page_memory::read_pages(a.first, a.second);
        });
        step.clear();
        bytes = 0;
    };
    for (const auto& a : arrays) {
        if (a.first == nullptr || a.second == 0) continue;
        for (size_t at = 0; at < a.second; at += kReadStepBytes) {
            const size_t n = std::min(kReadStepBytes, a.second - at);
            step.push_back({static_cast<const char*>(a.first) + at, n});
            bytes += n;
            if (bytes >= kReadStepBytes) flush();
        }
    }
    flush();
}

std::shared_ptr<Plan> plan_warm_up(const DetectionLayers& layers, const CNN_Weights* boxes, int workingSize) {
    auto plan = std::make_shared<Plan>();
    // On processors with the lanes engine the layers of 16 channels and more
    // are read only through their regrouped weights (built on a layer's
    // first use): build those, and read the pages of the rest.
    const bool lanes = cnn_kernels::ops().lanes_positions != nullptr;
    std::vector<const CNN_Weights*> regrouped;
    std::vector<std::pair<const void*, size_t>> reads;
    // The first head's two layers are run as one (their weights joined)
    // where the lanes engine is: regroup them joined only.
    auto loc = layers.find("multilbox.loc_layers.0"), conf = layers.find("multilbox.conf_layers.0");
    const bool joined = lanes && loc != layers.end() && conf != layers.end() && loc->second && conf->second;
    for (const auto& named : layers) {
        const CNN_Weights* l = named.second;
        if (!l) continue;
        reads.push_back({l->bias, size_t(std::max(l->count_out, 0)) * sizeof(float)});
        if (joined && (l == loc->second || l == conf->second)) continue;
        if (lanes && l->count_out >= blocked_weights::kBlock) regrouped.push_back(l);
        else reads.push_back({l->weights, weight_floats(*l) * sizeof(float)});
    }
    if (boxes) reads.push_back({boxes->weights, size_t(std::max(boxes->kw * boxes->kh, 0)) * sizeof(float)});

    // The larger steps first, so that the threads end together.
    std::sort(regrouped.begin(), regrouped.end(),
              [](const CNN_Weights* a, const CNN_Weights* b) { return weight_floats(*a) > weight_floats(*b); });
    for (const CNN_Weights* l : regrouped)
        plan->steps.emplace_back([l] {
            std::vector<float> scratch;  // not used: the built-in layers are kept
            blocked_weights::of(*l, scratch);
        });
    if (joined)
        plan->steps.emplace_back([a = loc->second, b = conf->second] {
            std::vector<float> scratch;
            blocked_weights::of_joined(*a, *b, scratch);
        });
    plan->steps.emplace_back(prepare_spare_thread_scratch);
    // After the steps that take pages to keep (the regrouped weights, the
    // spare scratch), so that they take none of the storage once it is
    // ready: the storage is taken by the first of its steps (taking it
    // costs up to a millisecond, too long for ZEVA_Initialize), and each
    // step makes up to 2 MiB of it present.
    auto storage = std::make_shared<FreshStorage>();
    storage->bytes = detection_storage(layers, workingSize);
    size_t slices = 0;
    for (size_t b : storage->bytes)
        if (page_memory::own_pages(b)) slices += page_memory::huge_rounded(b) / page_memory::kHugePage;
    for (size_t i = 0; i < slices; ++i)
        plan->steps.emplace_back([storage, i] {
            storage->taken.call([&] {
                storage->storage =
                    std::make_unique<tensor_memory::PassStorage>(storage->bytes.data(), storage->bytes.size());
            });
            if (i < storage->storage->slices()) storage->storage->make_present(i);
        });
    add_reads(reads, *plan);
    // Last, as it takes storage from the store: a pass over a small black
    // canvas on this thread alone. The first run of the network's code in a
    // process costs more than later ones (measured: the first layer's loop
    // 0.4-1 ms more on eight threads, whatever the canvas size; gone after
    // any earlier pass).
    plan->passFrom = plan->steps.size();
    plan->steps.emplace_back([p = plan.get(), l = &layers, boxes] {
        if (p->passBegun.load(std::memory_order_relaxed)) return;  // it would only take from the pass
        SoloLoops solo;
        prepare_thread_scratch();  // its own: the spare is for the thread of the first pass
        const ImageBuff<unsigned char, 3> canvas(kSmallCanvas, kSmallCanvas);
        runDetectionCNN(canvas, *l, boxes, {kSmallCanvas, kSmallCanvas});
    });
    // After the pass's own steps, and never by the pass: the facial-feature
    // model, which the full detector's rotation estimate and the feature
    // functions need and which is otherwise built at their first use (8 ms
    // warm, about three times that in a fresh process). It waits for
    // kFeatureModelDelay and is skipped when a pass has begun by then, and
    // it runs at the lowest priority on the warm-up's threads, so that a
    // pass that begins while it runs loses little; a host thread that runs
    // it keeps its priority (it could not be raised back).
    // The model keeps pages that may have been the storage's: what it took
    // is made ready again.
    plan->steps.emplace_back([p = plan.get(), begun = std::chrono::steady_clock::now(), bytes = storage->bytes] {
        p->wait_until(begun + kFeatureModelDelay);
        if (p->stop.load(std::memory_order_relaxed) || p->passBegun.load(std::memory_order_relaxed)) return;
#ifdef __linux__
        if (t_warmUpThread) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
#endif
        EnsureFeatureModel();
        if (p->passBegun.load(std::memory_order_relaxed)) return;  // it would only take from the pass
        tensor_memory::PassStorage again(bytes.data(), bytes.size());
        for (size_t i = 0; i < again.slices(); ++i) again.make_present(i);
    });
    return plan;
}

// A host may return from main (or call exit) without ZEVA_Finalize while
// the work runs. What a step reads or writes is never destroyed, so exit
// may come at any moment; still, no step is begun once the process ends:
// this object's destructor, its only job, stops the work and waits for the
// steps under way. A static object's destructor is registered with the
// library's own handle, so unloading the library takes it off the exit
// list (std::atexit under ThreadSanitizer registers for the process, and
// exit would then call into an unloaded library).
struct StopWarmUpAtExit {
    ~StopWarmUpAtExit() { stop_detection_warm_up(); }
};

// A child of a fork has none of the work's threads, but keeps whatever a
// step under way held (the facial-feature model's build, a store's lock)
// and would wait for them for ever: the work stops before a fork, after
// the steps under way (a fork in the first tens of milliseconds after
// ZEVA_Initialize waits for them; the parent's first pass then does
// without the rest). The forking thread then holds the work's lock across
// the fork, so that a child finds it free whatever another thread was
// doing (its exit handler takes it).
void stop_warm_up_before_fork() {
    WarmUp& w = warm_up();
    w.mutex.lock();
    if (w.plan) w.plan->ask_to_stop();
    join_locked(w);
}
void release_after_fork() { warm_up().mutex.unlock(); }
}  // namespace

void start_detection_warm_up(const DetectionLayers& layers, const CNN_Weights* boxes, int workingSize) {
    static std::once_flag handlers;
    std::call_once(handlers, [] {
        static StopWarmUpAtExit stopAtExit;
        (void)pthread_atfork(stop_warm_up_before_fork, release_after_fork, release_after_fork);
    });
    WarmUp& w = warm_up();
    std::lock_guard<std::mutex> lock(w.mutex);
    join_locked(w);
    try {
        w.plan = plan_warm_up(layers, boxes, workingSize);
    } catch (const std::bad_alloc&) {
        return;  // passes make their storage ready
    }
    // Without a thread of its own the first pass runs every step.
    w.running.store(true, std::memory_order_release);
    // One thread from here (a thread's start costs ZEVA_Initialize up to a
    // millisecond on a loaded machine); it starts the others.
    const unsigned helpers = std::min(kThreads, std::max(1u, std::thread::hardware_concurrency())) - 1;
    w.plan->threadsRunning.store(1, std::memory_order_relaxed);
    try {
        w.threads.emplace_back([plan = w.plan, helpers] {
            t_warmUpThread = true;
            plan->delay_start();
            std::vector<std::thread> others;
            try {
                for (unsigned i = 0; i < helpers && !plan->stop.load(std::memory_order_relaxed); ++i)
                    others.emplace_back([plan] {
                        t_warmUpThread = true;
                        plan->run(plan->steps.size());
                    });
            } catch (const std::exception&) {
                // fewer threads: this one takes what they would have
            }
            plan->run(plan->steps.size());
            for (std::thread& t : others) t.join();
            plan->threadsRunning.fetch_sub(1, std::memory_order_release);
        });
    } catch (const std::exception&) {
        w.plan->threadsRunning.store(0, std::memory_order_relaxed);  // the first pass takes every step
    }
}

namespace {

// The steps still left run on the calling thread (making pages present
// does not get faster with more threads: side by side on eight threads it
// took longer than on one). Then the warm-up's threads are joined when
// `wait` is set or they have ended; otherwise the steps they have under
// way go on beside the caller (none is needed for a pass to be right, and
// a thread of the warm-up may have been put off the processor).
void end_detection_warm_up(bool wait) {
    WarmUp& w = warm_up();
    if (!w.running.load(std::memory_order_acquire)) return;
    std::shared_ptr<Plan> plan;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        plan = w.plan;
    }
    if (plan) {
        if (!wait) plan->passBegun.store(true, std::memory_order_relaxed);
        plan->run(wait ? plan->steps.size() : plan->passFrom);
        if (!wait && plan->threadsRunning.load(std::memory_order_acquire) > 0) return;
    }
    std::lock_guard<std::mutex> lock(w.mutex);
    join_locked(w);
}

}  // namespace

void finish_detection_warm_up() { end_detection_warm_up(true); }

void take_over_detection_warm_up() { end_detection_warm_up(false); }

void stop_detection_warm_up() {
    WarmUp& w = warm_up();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.plan) w.plan->ask_to_stop();
    join_locked(w);
}
