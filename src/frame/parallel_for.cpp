/*
 * Runs the indices of a task across a pool of detached worker threads plus the calling thread. The
 * caller claims the first index, links the task into the pool's pending list, wakes workers and
 * works through the rest. It then helps with whatever is pending until every index of its own task
 * has finished, and rethrows the first exception any index threw. Workers take the task at the
 * head of the list, spin briefly when it is empty, then sleep on wake_. The pool mutex is always
 * taken before a task's mutex. INIT_PARALLEL_FOR publishes the global pool and FIN_PARALLEL_FOR
 * removes it; without one, loops run on the caller through a static pool that has no workers.
 */
#include "frame/parallel_for.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// The pool pointer is read by every loop and changed only by
// initialisation and shutdown.
std::atomic<mt_TaskRipper*> s_task_ripper{nullptr};

// Thread count last requested by the host; survives shutdown.
std::mutex CPU_CORES_MTX;
// Read only once CPU_CORES_VALID is set; until then GET_NUM_THREADS replaces it with the core
// count.
int32_t CPU_CORES = 4;
bool CPU_CORES_VALID = false;

// Runs one index, keeping the first exception for the task's owner.
template <class Task, class Mutex>
void run_index(Task* task, int index, std::exception_ptr& error, Mutex& m) {
    try {
        task->run(index);
    } catch (...) {
        // When several indices throw, only the first exception is stored and the rest are dropped.
        std::lock_guard<Mutex> g(m);
        if (!error) error = std::current_exception();
    }
}

}  // namespace

// Tries the CPUs this process may run on, then the online processors, then the configured ones,
// and gives 1 when every query fails.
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
    // head_ is a sentinel: the pending list starts at head_.next_, and a task is listed exactly
    // when its prev_ is non-null.
    head_.prev_ = head_.next_ = nullptr;
}

mt_TaskRipper::~mt_TaskRipper() {
    // resize(1) asks every worker to exit; the wait keeps the object alive until started_ reaches
    // 0.
    resize(1);
    std::unique_lock<std::mutex> g(mutex_);
    all_ended_.wait(g, [this] { return started_ == 0; });
}

int mt_TaskRipper::started_workers() {
    std::lock_guard<std::mutex> g(mutex_);
    return started_;
}

// k counts the calling thread, so k - 1 workers are kept. A negative exit_requests_ is the number
// of workers still to leave: with 7 started, resize(4) sets it to -4, and each exiting worker adds
// one until it reaches 0 and 3 remain.
void mt_TaskRipper::resize(int k) {
    std::lock_guard<std::mutex> g(mutex_);
    if (k < 2) k = 1;
    if (k > maximum_) k = maximum_;
    const int32_t w = k - 1;
    if (started_ < w) {
        // Exit requests still pending from an earlier shrink would otherwise
        // end some of the workers started now.
        exit_requests_ = 0;
        const int32_t old = started_;
        started_ = w;
        for (int32_t i = old; i < w; ++i) std::thread([this] { worker_loop(); }).detach();
    } else {
        // Replaces any earlier request, so a shrink followed by a grow back
        // to the current size cancels the pending exits.
        exit_requests_ = w - started_;
        if (exit_requests_ < 0) wake_.notify_all();
    }
}

void mt_TaskRipper::unlink(mt_Task* task) {
    // A non-null prev_ means the task is still listed, so pending_ drops once per task.
    if (task->prev_) pending_.fetch_sub(1, std::memory_order_relaxed);
    if (task->prev_) task->prev_->next_ = task->next_;
    if (task->next_) task->next_->prev_ = task->prev_;
    task->prev_ = task->next_ = nullptr;
}

void mt_TaskRipper::task_step(mt_Task* task, std::unique_lock<TaskMutex>& lock) {
    for (;;) {
        // Each pass claims one index: with a handouts left it runs end_ - a, so indices go out in
        // rising order up to end_ - 1. A value of zero or less means none are left.
        const int32_t a = task->remaining_handouts_--;
        if (a <= 0) return;
        // The task lock is dropped while the index runs so other threads can claim indices, and
        // before mutex_ is taken, to keep the pool-then-task lock order.
        lock.unlock();
        if (a == 1) {
            // Last index handed out: the task leaves the pending list.
            std::lock_guard<std::mutex> g(mutex_);
            unlink(task);
        }
        run_index(task, task->end_ - a, task->error_, task->mutex_);
        lock.lock();
        // The thread that finishes the last index signals done_ under the task lock, so an owner
        // about to wait cannot miss it.
        if (task->remaining_completions_-- <= 1) task->done_.notify_all();
    }
}

void mt_TaskRipper::worker_loop() {
    std::unique_lock<std::mutex> pool(mutex_);
    while (exit_requests_ >= 0) {
        mt_Task* task = head_.next_;
        if (task) {
            std::unique_lock<TaskMutex> t(task->mutex_);
            pool.unlock();
            task_step(task, t);
            t.unlock();
            pool.lock();
        } else if (!spin_for_work(pool)) {
            wake_.wait(pool);
        }
    }
    // Each exit moves the request one step toward zero and lowers started_, which the destructor
    // waits on.
    ++exit_requests_;
    if (--started_ == 0) all_ended_.notify_all();
}

bool mt_TaskRipper::spin_for_work(std::unique_lock<std::mutex>& pool) {
    using clock = std::chrono::steady_clock;
    pool.unlock();
    const auto until = clock::now() + std::chrono::microseconds(50);
    bool found = false;
    // Polls the relaxed pending_ count without the lock, reading the clock only every 64 passes,
    // for about 50 microseconds.
    for (int i = 0; !found; ++i) {
        found = pending_.load(std::memory_order_relaxed) > 0;
        if ((i & 63) == 63 && clock::now() > until) break;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    pool.lock();
    // Rechecked under the lock because a notify sent while this thread spun unlocked reaches no
    // one; true sends worker_loop round again instead of waiting.
    return found || head_.next_ != nullptr || exit_requests_ < 0;
}

void mt_TaskRipper::run_task(mt_Task* task) {
    int32_t n, c;
    {
        std::lock_guard<TaskMutex> g(task->mutex_);
        n = task->remaining_handouts_;
        c = task->remaining_completions_;
        // The caller claims the first index itself: with n = 4 it runs end_ - 4 and leaves 3
        // handouts and 3 completions for the list.
        if (n > 1) {
            task->remaining_handouts_ = n - 1;
            task->remaining_completions_ = c - 1;
        }
    }
    if (n <= 0) return;
    // A single index runs here without listing the task, so no worker ever sees it.
    if (n == 1) {
        std::exception_ptr err;
        std::mutex m;
        run_index(task, task->end_ - 1, err, m);
        task->remaining_handouts_ = 0;
        task->remaining_completions_ = 0;
        if (err) std::rethrow_exception(err);
        return;
    }

    int32_t started;
    {
        std::lock_guard<std::mutex> g(mutex_);
        task->prev_ = &head_;
        task->next_ = head_.next_;
        if (head_.next_) head_.next_->prev_ = task;
        head_.next_ = task;
        pending_.fetch_add(1, std::memory_order_relaxed);
        started = started_;
    }
    // One wake per remaining index, or all of them when fewer workers are started than that.
    if (c - 1 > started) {
        wake_.notify_all();
    } else {
        for (int32_t i = 0; i < c - 1; ++i) wake_.notify_one();
    }

    run_index(task, task->end_ - n, task->error_, task->mutex_);

    std::unique_lock<TaskMutex> t(task->mutex_);
    task_step(task, t);
    // Until every index of this task has finished, the caller helps with the head of the list,
    // which may be another thread's task.
    while (task->remaining_completions_ > 0) {
        t.unlock();
        std::unique_lock<std::mutex> pool(mutex_);
        mt_Task* other = head_.next_;
        if (other) {
            // Help with whatever is pending, ours or another thread's.
            std::unique_lock<TaskMutex> o(other->mutex_);
            pool.unlock();
            task_step(other, o);
            o.unlock();
            t.lock();
        } else {
            pool.unlock();
            t.lock();
            if (task->remaining_completions_ > 0) task->done_.wait(t);
        }
    }
    // Cleared so that a later run of the same task starts without the old exception.
    std::exception_ptr err = task->error_;
    task->error_ = nullptr;
    t.unlock();
    if (err) std::rethrow_exception(err);
}

mt_TaskRipper* current_task_ripper() { return s_task_ripper.load(std::memory_order_acquire); }

void run_parallel_task(mt_Task* task) {
    if (mt_TaskRipper* pool = current_task_ripper()) {
        pool->run_task(task);
        return;
    }
    // No pool: every index on the calling thread, first exception last.
    static mt_TaskRipper inline_pool(1);  // never resized, so it has no workers
    inline_pool.run_task(task);
}

void mt_Task::execute(int first, int end) {
    set_range(end, end - first);
    run_parallel_task(this);
}

void INIT_PARALLEL_FOR() {
    if (current_task_ripper()) return;
    // The pool is published before its workers start; loops begun in between run on their calling
    // thread alone.
    auto* pool = new mt_TaskRipper(GET_CPU_CORES());
    s_task_ripper.store(pool, std::memory_order_release);
    pool->resize(pool->maximum());
}

void FIN_PARALLEL_FOR() {
    // Taking the pointer out first keeps new loops from finding the pool while the destructor
    // waits for its workers.
    mt_TaskRipper* pool = s_task_ripper.exchange(nullptr, std::memory_order_acq_rel);
    delete pool;
}

void SET_NUM_THREADS(int count) {
    {
        std::lock_guard<std::mutex> g(CPU_CORES_MTX);
        CPU_CORES = count;
        CPU_CORES_VALID = true;
    }
    // The pool clamps the count to its maximum while CPU_CORES keeps it as given: on an 8-core
    // pool, SET_NUM_THREADS(64) leaves 7 workers and GET_NUM_THREADS returns 64.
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
