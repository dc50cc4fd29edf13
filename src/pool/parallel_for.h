// The process-wide pool of worker threads and its parallel-for task.
//
// A loop body derives from mt_Task (by convention a local class named
// _TaskRunner_), overrides run(index), and is handed to
// mt_TaskRipper::run_task, which returns once every index has run. The
// calling thread works too, and a thread waiting for its loop helps with
// whatever is pending, so loops may be nested from inside workers.
//
//   struct _TaskRunner_ : mt_Task {
//       std::vector<float>& out;
//       explicit _TaskRunner_(std::vector<float>& o) : out(o) {}
//       void run(int i) override { out[i] = f(i); }
//   } runner(out);
//   runner.execute(0, n);
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

class mt_TaskRipper;

class mt_Task {
public:
    mt_Task() = default;
    mt_Task(const mt_Task&) = delete;
    mt_Task& operator=(const mt_Task&) = delete;

    virtual void run(int /*index*/) {}

    // Runs indices first..end-1 on the global pool (or inline when there is
    // none) and returns when all have finished. Rethrows the first exception
    // a loop body threw, after every index has run.
    void execute(int first, int end);

    // Prepares indices end-count..end-1 for mt_TaskRipper::run_task.
    void set_range(int end, int count) {
        end_ = end;
        remaining_handouts_.store(count, std::memory_order_relaxed);
        remaining_completions_.store(count, std::memory_order_relaxed);
    }

protected:
    ~mt_Task() = default;  // loop bodies live on their caller's stack

private:
    friend class mt_TaskRipper;

    // Indices are handed out and counted off with atomic operations, so
    // threads sharing a loop never queue for a lock. A thread touches the
    // task only while it holds an index that has not been counted off, or
    // under the pool mutex while the task is pending; the last count is
    // made under mutex_, so the owner cannot return while the thread that
    // made it still uses the task.
    std::atomic<int32_t> remaining_handouts_{0};
    std::atomic<int32_t> remaining_completions_{0};
    int32_t end_ = 0;
    std::mutex mutex_;  // the last completion, the owner's sleep, error_
    std::condition_variable done_;
    mt_Task* prev_ = nullptr;
    mt_Task* next_ = nullptr;
    std::exception_ptr error_;
};

class mt_TaskRipper {
public:
    explicit mt_TaskRipper(int maximum);
    ~mt_TaskRipper();
    mt_TaskRipper(const mt_TaskRipper&) = delete;
    mt_TaskRipper& operator=(const mt_TaskRipper&) = delete;

    // Runs every pending index of task; callable from any thread, including
    // from inside another task's run().
    void run_task(mt_Task* task);

    // Keeps min(max(k, 1), maximum) - 1 workers, or those of them the
    // system gives: loops run on the workers started and on their callers.
    void resize(int k);
    // As resize, but when no worker was ever started the workers wait for
    // the first task that can use them: a process that runs no parallel
    // loop starts no threads.
    void resize_lazily(int k);

    // Takes m; while another thread holds it, runs pending loop indices
    // (for a while; then it blocks).
    void lock_helping(std::mutex& m);

    int started_workers();
    int maximum() const { return maximum_; }

    // In the child of a fork: the workers stayed in the parent, and one of
    // them may have held the pool's lock. Makes the pool anew, with no
    // pending task, keeping its size for the workers that its next loop
    // starts. Only while the child has no other thread.
    void renew_after_fork();

private:
    struct ListHead : mt_Task {};

    void worker_loop();
    // Starts the workers resize_lazily asked for, unless a resize came first.
    void launch();
    void resize_locked(int k);  // pool mutex held
    // Hands out one index of the newest pending task: the task, with a set
    // to the hand-out count before it was lowered (the index is end - a),
    // or null. Pool mutex held.
    mt_Task* take_index(int32_t& a);
    // As take_index, taking the pool mutex, when any task is pending.
    mt_Task* take_pending_index(int32_t& a);
    // Runs index end - a of task, then further indices of it while any are
    // left; the caller holds hand-out a and no lock.
    void run_from(mt_Task* task, int32_t a);
    void complete_one(mt_Task* task);
    void unlink(mt_Task* task);  // pool mutex held
    // Takes the pool mutex, trying for a short while before it blocks: the
    // sections under it are a few instructions long, and a blocked thread
    // costs a sleep and a wake-up in the kernel.
    void lock_pool(std::unique_lock<std::mutex>& pool);

    // Idle workers poll for new tasks for a short while before sleeping, so
    // that back-to-back loops (a network's layers) do not pay a wake-up
    // each. Entered and left with the pool mutex held; true when there may
    // be work or an exit request.
    bool spin_for_work(std::unique_lock<std::mutex>& pool);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_ended_;
    std::atomic<int32_t> pending_{0};  // tasks in the pending list
    ListHead head_;
    int32_t started_ = 0;
    // The workers' threads, joined once they have ended (a shrink's exits
    // at the next resize, the rest by the destructor): when the pool is
    // gone, none of its threads runs the library's code any more, so a host
    // may unload the library after ZEVA_Finalize.
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> ended_;  // workers out of worker_loop, not yet joined
    int32_t sleeping_ = 0;  // workers waiting on wake_
    const int32_t maximum_;
    int32_t exit_requests_ = 0;
    // Set by the first resize; until then the pool keeps lazy_size_ for
    // the first task with more than one index.
    std::atomic<bool> launched_{false};
    int32_t lazy_size_ = 1;
};

// While an object of this class lives, the parallel loops started on the
// thread that made it run wholly on that thread: work in the background
// that must neither start the pool's threads nor take them from the host.
// Make and destroy it on the same thread.
class SoloLoops {
public:
    SoloLoops();
    ~SoloLoops();
    SoloLoops(const SoloLoops&) = delete;
    SoloLoops& operator=(const SoloLoops&) = delete;

private:
    mt_TaskRipper solo_;  // never resized, so it has no workers
    mt_TaskRipper* previous_;
};

// While an object of this class lives, a loop started on this thread waits
// for its own indices only instead of helping with other pending loops
// meanwhile. Make one while holding a lock that the work of other loops
// may take (a model's own lock, say), so that this thread never runs such
// work while it holds the lock. Make and destroy it on the same thread.
class OwnLoopsOnly {
public:
    OwnLoopsOnly();
    ~OwnLoopsOnly();
    OwnLoopsOnly(const OwnLoopsOnly&) = delete;
    OwnLoopsOnly& operator=(const OwnLoopsOnly&) = delete;

private:
    bool previous_;
};

// Takes m. While another thread holds it, the calling thread runs pending
// loop indices instead of sleeping: waiting for a lock whose holder runs a
// parallel loop lends the waiting thread to that loop. A wait from inside
// work picked up that way blocks, so that waits do not nest.
void lock_while_helping(std::mutex& m);

// The global pool; null while the library is not initialised.
mt_TaskRipper* current_task_ripper();

// Runs task on the global pool, or wholly on the calling thread when there
// is no pool.
void run_parallel_task(mt_Task* task);

void INIT_PARALLEL_FOR();
void FIN_PARALLEL_FOR();
void SET_NUM_THREADS(int count);
int GET_NUM_THREADS();
int GET_CPU_CORES();
