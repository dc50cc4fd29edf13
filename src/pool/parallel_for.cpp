#include "pool/parallel_for.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "pool/never_destroyed.h"
#include "pool/thread_scratch.h"

namespace {

// The pool pointer is read by every loop and changed only by
// initialisation and shutdown.
std::atomic<mt_TaskRipper*> s_task_ripper{nullptr};

// The pool of this thread's loops while a SoloLoops object lives on it.
thread_local mt_TaskRipper* t_solo = nullptr;

// Set while an OwnLoopsOnly object lives on this thread.
thread_local bool t_own_loops_only = false;

// Set while this thread runs work it picked up waiting for a lock: a second
// wait from inside that work blocks, so waits do not pile up on one stack.
thread_local bool t_helping_for_lock = false;

// Thread count last requested by the host; survives shutdown.
std::mutex CPU_CORES_MTX;
int32_t CPU_CORES = 4;
bool CPU_CORES_VALID = false;

// Runs one index, keeping the first exception for the task's owner.
template <class Task, class Mutex>
void run_index(Task* task, int index, std::exception_ptr& error, Mutex& m) {
    try {
        task->run(index);
    } catch (...) {
        std::lock_guard<Mutex> g(m);
        if (!error) error = std::current_exception();
    }
}

}  // namespace

int GET_CPU_CORES() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0) return static_cast<int>(n);
    n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? static_cast<int>(n) : 1;
}

mt_TaskRipper::mt_TaskRipper(int maximum) : maximum_(maximum < 1 ? 1 : maximum) {
    head_.prev_ = head_.next_ = nullptr;
}

mt_TaskRipper::~mt_TaskRipper() {
    resize(1);
    std::vector<std::thread> workers;
    {
        std::unique_lock<std::mutex> g(mutex_);
        all_ended_.wait(g, [this] { return started_ == 0; });
        workers.swap(threads_);
    }
    for (std::thread& t : workers) t.join();
}

int mt_TaskRipper::started_workers() {
    std::lock_guard<std::mutex> g(mutex_);
    return started_;
}

void mt_TaskRipper::resize_lazily(int k) {
    std::lock_guard<std::mutex> g(mutex_);
    if (launched_.load(std::memory_order_relaxed)) resize_locked(k);
    else lazy_size_ = k;
}

void mt_TaskRipper::launch() {
    std::lock_guard<std::mutex> g(mutex_);
    // A resize that came first (from any thread) has launched the pool.
    if (!launched_.load(std::memory_order_relaxed)) resize_locked(lazy_size_);
}

void mt_TaskRipper::renew_after_fork() {
    const int32_t size =
        launched_.load(std::memory_order_relaxed) ? started_ + std::min(exit_requests_, 0) + 1 : lazy_size_;
    // Made anew over the old ones, never destroyed: a lock that a worker
    // held, or a condition it waited on, is in a state the child cannot
    // undo, and the parent's threads are not the child's to join.
    new (&threads_) std::vector<std::thread>;
    new (&ended_) std::vector<std::thread::id>;
    new (&mutex_) std::mutex;
    new (&wake_) std::condition_variable;
    new (&all_ended_) std::condition_variable;
    // The tasks still listed belong to threads of the parent.
    head_.next_ = nullptr;
    pending_.store(0, std::memory_order_relaxed);
    started_ = 0;
    sleeping_ = 0;
    exit_requests_ = 0;
    launched_.store(false, std::memory_order_relaxed);
    lazy_size_ = size;
}

void mt_TaskRipper::resize(int k) {
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Ended workers are joined outside the lock. One the list has no
        // room for stays listed, for a later resize or the destructor: a
        // failed allocation here never leaves the resize undone.
        size_t unjoined = 0;
        for (std::thread::id id : ended_)
            for (size_t i = 0; i < threads_.size(); ++i)
                if (threads_[i].get_id() == id) {
                    try {
                        finished.push_back(std::move(threads_[i]));
                        threads_.erase(threads_.begin() + std::ptrdiff_t(i));
                    } catch (const std::bad_alloc&) {
                        ended_[unjoined++] = id;
                    }
                    break;
                }
        ended_.resize(unjoined);
        resize_locked(k);
    }
    for (std::thread& t : finished) t.join();
}

void mt_TaskRipper::resize_locked(int k) {
    launched_.store(true, std::memory_order_release);
    if (k < 2) k = 1;
    if (k > maximum_) k = maximum_;
    const int32_t w = k - 1;
    if (started_ < w) {
        // Exit requests still pending from an earlier shrink would otherwise
        // end some of the workers started now.
        exit_requests_ = 0;
        // Room first: a worker's exit cannot fail for memory. A thread the
        // system refuses (or no memory for its start) is done without: the
        // loops run on the workers started and on their callers.
        try {
            threads_.reserve(threads_.size() + size_t(w - started_));
            ended_.reserve(threads_.capacity());
            while (started_ < w) {
                threads_.emplace_back([this] { worker_loop(); });
                ++started_;
            }
        } catch (const std::exception&) {
        }
    } else {
        // Replaces any earlier request, so a shrink followed by a grow back
        // to the current size cancels the pending exits.
        exit_requests_ = w - started_;
        if (exit_requests_ < 0) wake_.notify_all();
    }
}

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How long idle threads poll before they sleep. Long enough to bridge the
// gap between a network's consecutive layer loops, short enough not to
// take a shared machine's processors from other work for long.
constexpr std::chrono::microseconds kWorkerSpin{100};
constexpr std::chrono::microseconds kOwnerSpin{200};
// How long a thread waiting for a lock looks for work before it blocks:
// longer than the gaps between a network's layer loops.
constexpr std::chrono::microseconds kLockerSpin{1000};

// A polling thread yields its processor every few polls. On a busy machine
// a thread that only spins takes the processor from the very threads whose
// work it waits for (measured: loops of 8 x 14 us on 8 threads took 3x
// longer than with yielding); on an idle one the yield returns at once.
inline void poll_pause(int i) {
    if ((i & 3) == 0) std::this_thread::yield();
    else cpu_relax();
}

}  // namespace

void mt_TaskRipper::lock_pool(std::unique_lock<std::mutex>& pool) {
    for (int i = 0; i < 200; ++i) {
        if (pool.try_lock()) return;
        cpu_relax();
    }
    pool.lock();
}

void mt_TaskRipper::unlink(mt_Task* task) {
    if (!task->prev_) return;
    pending_.fetch_sub(1, std::memory_order_relaxed);
    task->prev_->next_ = task->next_;
    if (task->next_) task->next_->prev_ = task->prev_;
    task->prev_ = task->next_ = nullptr;
}

mt_Task* mt_TaskRipper::take_index(int32_t& a) {
    mt_Task* task = head_.next_;
    if (!task) return nullptr;
    a = task->remaining_handouts_.fetch_sub(1, std::memory_order_acq_rel);
    // The last index leaves the list at once; a task whose last index was
    // taken outside the pool mutex is unlinked by its taker right after.
    if (a == 1) unlink(task);
    return a >= 1 ? task : nullptr;
}

mt_Task* mt_TaskRipper::take_pending_index(int32_t& a) {
    if (pending_.load(std::memory_order_relaxed) == 0) return nullptr;
    std::unique_lock<std::mutex> pool(mutex_, std::defer_lock);
    lock_pool(pool);
    return take_index(a);
}

void mt_TaskRipper::complete_one(mt_Task* task) {
    int32_t v = task->remaining_completions_.load(std::memory_order_relaxed);
    for (;;) {
        if (v <= 1) {
            // The last one: nobody else can count off now, and the owner
            // cannot leave before this thread releases the task mutex.
            std::lock_guard<std::mutex> g(task->mutex_);
            task->remaining_completions_.fetch_sub(1, std::memory_order_acq_rel);
            task->done_.notify_all();
            return;
        }
        if (task->remaining_completions_.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel,
                                                               std::memory_order_relaxed))
            return;
    }
}

void mt_TaskRipper::run_from(mt_Task* task, int32_t a) {
    for (;;) {
        run_index(task, task->end_ - a, task->error_, task->mutex_);
        // The next index is taken before this one is counted off, so the
        // task stays alive for as long as this thread still reads it.
        const int32_t next = task->remaining_handouts_.fetch_sub(1, std::memory_order_acq_rel);
        if (next == 1) {
            std::unique_lock<std::mutex> pool(mutex_, std::defer_lock);
            lock_pool(pool);
            unlink(task);
        }
        complete_one(task);
        if (next < 1) return;
        a = next;
    }
}

void mt_TaskRipper::worker_loop() {
    // Before the first task: its memory allocator's first use and its
    // scratch's pages cost this thread's start, not the first loop. With no
    // memory for it, the worker does without: a loop that needs the scratch
    // asks again, and a refusal then fails that loop's call.
    try {
        prepare_thread_scratch();
    } catch (const std::bad_alloc&) {
    }
    std::unique_lock<std::mutex> pool(mutex_);
    while (exit_requests_ >= 0) {
        int32_t a = 0;
        if (mt_Task* task = take_index(a)) {
            pool.unlock();
            run_from(task, a);
            lock_pool(pool);
        } else if (!spin_for_work(pool)) {
            ++sleeping_;
            wake_.wait(pool);
            --sleeping_;
        }
    }
    ++exit_requests_;
    ended_.push_back(std::this_thread::get_id());
    if (--started_ == 0) all_ended_.notify_all();
}

bool mt_TaskRipper::spin_for_work(std::unique_lock<std::mutex>& pool) {
    using clock = std::chrono::steady_clock;
    if (head_.next_ != nullptr) {
        // Listed, but every index is taken: its taker unlinks it in a moment.
        pool.unlock();
        std::this_thread::yield();
        lock_pool(pool);
        return true;
    }
    pool.unlock();
    const auto until = clock::now() + kWorkerSpin;
    for (int i = 1; pending_.load(std::memory_order_relaxed) == 0; ++i) {
        if ((i & 63) == 0 && clock::now() > until) break;
        poll_pause(i);
    }
    lock_pool(pool);
    return head_.next_ != nullptr || exit_requests_ < 0;
}

void mt_TaskRipper::run_task(mt_Task* task) {
    const int32_t n = task->remaining_handouts_.load(std::memory_order_relaxed);
    const int32_t c = task->remaining_completions_.load(std::memory_order_relaxed);
    if (n <= 0) return;
    if (n == 1) {
        std::exception_ptr err;
        std::mutex m;
        run_index(task, task->end_ - 1, err, m);
        task->remaining_handouts_.store(0, std::memory_order_relaxed);
        task->remaining_completions_.store(0, std::memory_order_relaxed);
        if (err) std::rethrow_exception(err);
        return;
    }
    if (!launched_.load(std::memory_order_acquire)) launch();
    // The first index is the caller's, counted as done in advance.
    task->remaining_handouts_.store(n - 1, std::memory_order_relaxed);
    task->remaining_completions_.store(c - 1, std::memory_order_relaxed);

    int32_t sleeping;
    {
        std::unique_lock<std::mutex> pool(mutex_, std::defer_lock);
        lock_pool(pool);
        task->prev_ = &head_;
        task->next_ = head_.next_;
        if (head_.next_) head_.next_->prev_ = task;
        head_.next_ = task;
        pending_.fetch_add(1, std::memory_order_release);
        sleeping = sleeping_;
    }
    // Spinning workers find the task by themselves; only sleepers need a
    // (costly) wake-up.
    if (sleeping > 0) {
        if (c - 1 >= sleeping) {
            wake_.notify_all();
        } else {
            for (int32_t i = 0; i < c - 1; ++i) wake_.notify_one();
        }
    }

    run_index(task, task->end_ - n, task->error_, task->mutex_);

    // Further indices of this task, then help with whatever else is pending
    // (ours or another thread's, nested or not) until ours are all done.
    {
        const int32_t a = task->remaining_handouts_.fetch_sub(1, std::memory_order_acq_rel);
        if (a == 1) {
            std::unique_lock<std::mutex> pool(mutex_, std::defer_lock);
            lock_pool(pool);
            unlink(task);
        }
        if (a >= 1) run_from(task, a);
    }
    using clock = std::chrono::steady_clock;
    auto until = clock::time_point::min();
    for (int i = 1; task->remaining_completions_.load(std::memory_order_acquire) > 0; ++i) {
        int32_t a = 0;
        if (mt_Task* other = t_own_loops_only ? nullptr : take_pending_index(a)) {
            run_from(other, a);
            continue;
        }
        if ((i & 63) == 0) {
            const auto now = clock::now();
            if (until == clock::time_point::min()) until = now + kOwnerSpin;
            if (now > until) {
                std::unique_lock<std::mutex> t(task->mutex_);
                task->done_.wait(t, [task] { return task->remaining_completions_.load(std::memory_order_acquire) <= 0; });
                break;
            }
        }
        poll_pause(i);
    }
    // The last completion is counted under the task mutex: taking it once
    // waits until that thread has let go of the task.
    std::unique_lock<std::mutex> t(task->mutex_);
    std::exception_ptr err = task->error_;
    task->error_ = nullptr;
    t.unlock();
    if (err) std::rethrow_exception(err);
}

void mt_TaskRipper::lock_helping(std::mutex& m) {
    using clock = std::chrono::steady_clock;
    auto until = clock::now() + kLockerSpin;
    for (int i = 1;; ++i) {
        if (m.try_lock()) return;
        int32_t a = 0;
        if (mt_Task* task = take_pending_index(a)) {
            t_helping_for_lock = true;
            run_from(task, a);
            t_helping_for_lock = false;
            until = clock::now() + kLockerSpin;
            continue;
        }
        if ((i & 63) == 0 && clock::now() > until) {
            m.lock();
            return;
        }
        poll_pause(i);
    }
}

mt_TaskRipper* current_task_ripper() { return s_task_ripper.load(std::memory_order_acquire); }

void run_parallel_task(mt_Task* task) {
    if (t_solo) {
        t_solo->run_task(task);
        return;
    }
    if (mt_TaskRipper* pool = current_task_ripper()) {
        pool->run_task(task);
        return;
    }
    // No pool: every index on the calling thread, first exception last.
    static zeva::NeverDestroyed<mt_TaskRipper> inline_pool(1);  // never resized, so it has no workers
    inline_pool.value.run_task(task);
}

SoloLoops::SoloLoops() : solo_(1), previous_(t_solo) { t_solo = &solo_; }

SoloLoops::~SoloLoops() { t_solo = previous_; }

OwnLoopsOnly::OwnLoopsOnly() : previous_(t_own_loops_only) { t_own_loops_only = true; }

OwnLoopsOnly::~OwnLoopsOnly() { t_own_loops_only = previous_; }

void lock_while_helping(std::mutex& m) {
    if (m.try_lock()) return;
    mt_TaskRipper* pool = t_solo ? nullptr : current_task_ripper();
    // A thread under OwnLoopsOnly holds a lock that other work may want.
    if (!pool || t_own_loops_only || t_helping_for_lock) {
        m.lock();
        return;
    }
    pool->lock_helping(m);
}

void mt_Task::execute(int first, int end) {
    set_range(end, end - first);
    run_parallel_task(this);
}

namespace {

void renew_pool_in_child() {
    if (mt_TaskRipper* pool = current_task_ripper()) pool->renew_after_fork();
}

}  // namespace

void INIT_PARALLEL_FOR() {
    static std::once_flag forkHandler;
    std::call_once(forkHandler, [] { (void)pthread_atfork(nullptr, nullptr, renew_pool_in_child); });
    if (current_task_ripper()) return;
    auto* pool = new mt_TaskRipper(GET_CPU_CORES());
    s_task_ripper.store(pool, std::memory_order_release);
    pool->resize_lazily(pool->maximum());
}

void FIN_PARALLEL_FOR() {
    mt_TaskRipper* pool = s_task_ripper.exchange(nullptr, std::memory_order_acq_rel);
    delete pool;
}

void SET_NUM_THREADS(int count) {
    {
        std::lock_guard<std::mutex> g(CPU_CORES_MTX);
        CPU_CORES = count;
        CPU_CORES_VALID = true;
    }
    if (mt_TaskRipper* pool = current_task_ripper()) pool->resize(count);
}

int GET_NUM_THREADS() {
    std::lock_guard<std::mutex> g(CPU_CORES_MTX);
    if (!CPU_CORES_VALID) {
        CPU_CORES = GET_CPU_CORES();
        CPU_CORES_VALID = true;
    }
    return CPU_CORES;
}
