// TFLiteModel: one TensorFlow Lite model held in memory and run by the
// library's runner (src/tflite). It owns the model words, builds an
// interpreter over them for a computation delegate, binds one input and one
// output tensor through the derived class, and reports a status. A model
// switched to "gpu" hands its builds and runs to a worker thread of its own.
//
// Rules: a build that fails keeps the previous interpreter, words and
// delegate (the status tells the failure until the next successful build or
// run); new words replace the old only together with a successfully built
// interpreter. Lock order: the API mutex, then the task mutex; the worker
// takes only the task mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "frame/model_words.h"
#include "tflite/interpreter.h"

// A float view of one tensor.
template <class T>
struct TFLiteTensorWrapper;

template <>
struct TFLiteTensorWrapper<float> {
    size_t count = 0;
    float* data = nullptr;
    bool owns = false;  // the runner holds only plain float32 tensors: never set
    zeva::tfl::Tensor* tensor = nullptr;

    TFLiteTensorWrapper() = default;
    // A view of a float32 tensor; any other tensor (or null) gives an empty view.
    explicit TFLiteTensorWrapper(zeva::tfl::Tensor* t);
};

class TFLiteModel {
public:
    enum delegate : int { none = 1, cpu = 2, gpu = 3, nnapi = 4 };
    enum task : int { idle = 0, build = 1, invoke = 2, stop = 3 };

    explicit TFLiteModel(const char* path);
    explicit TFLiteModel(const std::string& path);
    explicit TFLiteModel(buffer<unsigned long long> words);
    TFLiteModel(const TFLiteModel&) = delete;
    TFLiteModel& operator=(const TFLiteModel&) = delete;

    int error() const;
    // The delegate of the interpreter in use (0 before the first build).
    int current_delegate() const;
    // Whether a worker thread exists (for the state tests).
    bool has_worker() const;

    void set_delegate(const delegate& d);
    void reload(const char* path);
    void reload(const std::string& path);
    void reload(buffer<unsigned long long> words);

protected:
    // Objects are destroyed through their own class.
    ~TFLiteModel();

    virtual void _init_input_output_tensors(zeva::tfl::Interpreter* interpreter, int& outputIndex,
                                            TFLiteTensorWrapper<float>& input,
                                            TFLiteTensorWrapper<float>& output) = 0;

    // Builds over `words` (the model's own when null) with delegate d. The
    // caller holds the API mutex or is the worker thread.
    void _init(const delegate& d, buffer<unsigned long long>* words = nullptr);
    void _invoke_model();
    void _do_task(const task& t);
    void _stop_thread();

    int32_t status = 0;
    mutable std::mutex api_mutex;
    buffer<unsigned long long> model_words;
    int current = 0;  // delegate of the interpreter in use; 0 before the first build
    std::mutex task_mutex;
    std::thread worker;
    task pending = idle;
    std::condition_variable task_changed;
    std::exception_ptr task_error;  // thrown by the worker's task; guarded by task_mutex
    int output_index = -1;
    TFLiteTensorWrapper<float> input_view, output_view;
    std::unique_ptr<zeva::tfl::Interpreter> interpreter;

private:
    static void _worker_main(void* self);
    void _worker_loop(delegate d);
    bool _start_worker(delegate d);
    void _build(buffer<unsigned long long>* words);

    int wanted = 0;                                   // delegate last asked for
    buffer<unsigned long long>* build_words = nullptr;  // words for the worker's next build
    std::thread::id worker_id;
    delegate worker_delegate = gpu;  // the delegate the worker was started with
};
