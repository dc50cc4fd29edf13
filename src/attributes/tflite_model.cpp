/*
 * Builds, rebuilds and runs one model's interpreter, either on the calling thread or, when the
 * delegate is gpu, on a worker thread the model owns. Public calls take api_mutex and reach _init,
 * which builds a fresh interpreter over the model's words or the caller's. It then lets the
 * derived class bind the tensors, and only after that swaps in the interpreter, views, delegate
 * and words. Work for the worker passes through pending under task_mutex: _do_task posts a task,
 * wakes the worker and waits until pending is idle again, rethrowing whatever the task threw.
 */
#include "attributes/tflite_model.h"

#include <cstdio>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "pool/parallel_for.h"
#include "zeva.h"

namespace {

// Starts fn(arg) on a new thread. The closure type is local to this file,
// so the thread's state type stays out of the library's exports.
std::thread start_thread(void (*fn)(void*), void* arg) {
    // The closure holds copies of fn and arg; a std::system_error from starting the thread reaches
    // _start_worker, which reports false.
    return std::thread([fn, arg] { fn(arg); });
}

}  // namespace

using zeva::tfl::Interpreter;
using zeva::tfl::Kernels;

TFLiteTensorWrapper<float>::TFLiteTensorWrapper(zeva::tfl::Tensor* t) : tensor(t) {
    // A null, non-float32 or constant tensor leaves count 0 and data null, which the derived
    // class's checks can refuse.
    if (!t || t->type != zeva::tfl::ElementType::Float32 || t->constant) return;
    count = t->shape.count();
    data = t->data();
}

TFLiteModel::TFLiteModel(const char* path) : model_words(path) {}
TFLiteModel::TFLiteModel(const std::string& path) : model_words(path.c_str()) {}
TFLiteModel::TFLiteModel(buffer<unsigned long long> words) : model_words(std::move(words)) {}

TFLiteModel::~TFLiteModel() {
    // Holding api_mutex while joining cannot deadlock: the worker only ever takes task_mutex. The
    // worker is stopped before the interpreter it may invoke is dropped.
    std::lock_guard<std::mutex> lock(api_mutex);
    if (worker.joinable()) _stop_thread();
    interpreter.reset();
}

int TFLiteModel::error() const {
    std::lock_guard<std::mutex> lock(api_mutex);
    return status;
}

int TFLiteModel::current_delegate() const {
    std::lock_guard<std::mutex> lock(api_mutex);
    return current;
}

bool TFLiteModel::has_worker() const {
    std::lock_guard<std::mutex> lock(api_mutex);
    return worker.joinable();
}

void TFLiteModel::_init(const delegate& d, buffer<unsigned long long>* words) {
    try {
        const buffer<unsigned long long>& source = words ? *words : model_words;
        std::unique_ptr<Interpreter> built;
        if (d == none || d == cpu) {
            std::string reason;
            // The words are 8 bytes each, so for example 1000 words give an 8000-byte model.
            built = Interpreter::build(reinterpret_cast<const uint8_t*>(source.data()), source.size() * 8,
                                       d == cpu ? Kernels::Fast : Kernels::Reference, reason);
            if (!built) std::fprintf(stderr, "ERROR: TensorFlow Lite model refused: %s\n", reason.c_str());
        } else {
            // No GPU or NNAPI delegate is part of the library.
            std::fprintf(stderr, "ERROR: the %s delegate is not available\n", d == gpu ? "gpu" : "nnapi");
        }
        if (!built) {
            status = ZEVA_E_MODEL;
            return;
        }
        int index = -1;
        TFLiteTensorWrapper<float> in, out;
        _init_input_output_tensors(built.get(), index, in, out);
        // The status comes from the derived class; returning here leaves the previous interpreter,
        // views, delegate and words in place.
        if (status != ZEVA_SUCCESS) return;  // the derived class refused the tensors
        // A build running on the worker itself must not join its own thread; a non-gpu build from
        // another thread retires the worker first.
        if (worker.joinable() && std::this_thread::get_id() != worker_id) _stop_thread();
        interpreter = std::move(built);  // the old interpreter goes here
        input_view = in;
        output_view = out;
        output_index = index;
        current = d;
        // The words are swapped only after a successful build, which keeps the rule that new words
        // arrive together with their interpreter.
        if (words) model_words.swap(*words);  // the caller's buffer takes the old words
    } catch (const std::bad_alloc&) {
        status = ZEVA_E_MODEL;
    }
}

void TFLiteModel::_build(buffer<unsigned long long>* words) {
    if (current == gpu) {
        // The worker cannot take arguments, so the words travel through build_words and are
        // cleared once _do_task returns.
        build_words = words;
        _do_task(build);
        build_words = nullptr;
    } else {
        _init(delegate(current), words);
    }
}

void TFLiteModel::set_delegate(const delegate& d) {
    std::lock_guard<std::mutex> lock(api_mutex);
    wanted = d;
    // The request is still recorded in wanted, so a later reload of a never-built model uses it.
    if (d == current) return;
    if (d == gpu) {
        // The worker is started only on the first switch to gpu; if the thread cannot start, the
        // current interpreter is kept.
        if (!worker.joinable() && !_start_worker(d)) {
            status = ZEVA_E_MODEL;
            return;
        }
        _do_task(build);
        return;
    }
    _init(d);
}

void TFLiteModel::reload(const char* path) { reload(buffer<unsigned long long>(path)); }
void TFLiteModel::reload(const std::string& path) { reload(buffer<unsigned long long>(path.c_str())); }

void TFLiteModel::reload(buffer<unsigned long long> words) {
    std::lock_guard<std::mutex> lock(api_mutex);
    if (words.empty()) {
        status = ZEVA_E_BAD_ARGUMENT;
        return;
    }
    // current stays 0 until a build succeeds, so a failed first build also leads here.
    if (current == 0) {
        // Never built: build with the delegate last asked for when it is one
        // that can work; otherwise there is nothing to build with.
        if (wanted == none || wanted == cpu) _init(delegate(wanted), &words);
        else status = ZEVA_E_MODEL;
        return;
    }
    _build(&words);
}

void TFLiteModel::_invoke_model() {
    if (current == gpu) {
        _do_task(invoke);
        return;
    }
    interpreter->invoke();
}

void TFLiteModel::_do_task(const task& t) {
    std::unique_lock<std::mutex> lock(task_mutex);
    pending = t;
    task_changed.notify_all();
    // The worker sets pending back to idle after every task, even one that threw.
    task_changed.wait(lock, [this] { return pending == idle; });
    // std::exchange clears task_error, so the error is not rethrown by the next task.
    if (std::exception_ptr thrown = std::exchange(task_error, nullptr)) std::rethrow_exception(thrown);
}

void TFLiteModel::_stop_thread() {
    _do_task(stop);
    worker.join();
    // The thread is reset so joinable() turns false; has_worker() and the checks in _init and the
    // destructor rely on this.
    worker = std::thread();
    worker_id = std::thread::id();
}

bool TFLiteModel::_start_worker(delegate d) {
    try {
        worker_delegate = d;
        worker = start_thread(&TFLiteModel::_worker_main, this);
        worker_id = worker.get_id();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void TFLiteModel::_worker_main(void* self) {
    auto* model = static_cast<TFLiteModel*>(self);
    model->_worker_loop(model->worker_delegate);
}

void TFLiteModel::_worker_loop(delegate d) {
    for (;;) {
        std::unique_lock<std::mutex> lock(task_mutex);
        task_changed.wait(lock, [this] { return pending != idle; });
        const task t = pending;
        // What a task throws (a failed allocation) is the requesting
        // thread's to handle, as if it had run the task itself.
        try {
            if (t == build) {
                _init(d, build_words);
            } else if (t == invoke) {
                // The requesting thread holds the API mutex and waits for this run.
                OwnLoopsOnly ownLoops;
                if (interpreter) interpreter->invoke();
            } else if (t != stop) {
                // Any value other than build, invoke or stop is reported as ZEVA_E_GENERAL, and
                // the requester is still released.
                status = ZEVA_E_GENERAL;
            }
        } catch (...) {
            task_error = std::current_exception();
        }
        pending = idle;
        lock.unlock();
        task_changed.notify_all();
        // The worker returns only after notifying, so the join in _stop_thread can end.
        if (t == stop) return;
    }
}
