#include "attributes/passive_liveness.h"

#include <cmath>

#include "pool/parallel_for.h"
#include "zeva.h"

PassiveLivenessModel* PassiveLivenessModel::default_model = nullptr;

PassiveLivenessModel::PassiveLivenessModel(const char* path, const unsigned long& s, const TFLiteModel::delegate& d)
    : TFLiteModel(path), side(s) {
    set_delegate(d);
}

PassiveLivenessModel::PassiveLivenessModel(const std::string& path, const unsigned long& s,
                                           const TFLiteModel::delegate& d)
    : TFLiteModel(path), side(s) {
    set_delegate(d);
}

PassiveLivenessModel::PassiveLivenessModel(buffer<unsigned long long> words, const unsigned long& s,
                                           const TFLiteModel::delegate& d)
    : TFLiteModel(std::move(words)), side(s) {
    set_delegate(d);
}

void PassiveLivenessModel::_init_input_output_tensors(zeva::tfl::Interpreter* interpreter, int& outputIndex,
                                                      TFLiteTensorWrapper<float>& input,
                                                      TFLiteTensorWrapper<float>& output) {
    input = TFLiteTensorWrapper<float>(interpreter->tensor(interpreter->inputs().empty() ? -1 : interpreter->inputs()[0]));
    const bool inputOk = input.data && input.count == side * side * 3 && !input.owns;
    outputIndex = interpreter->outputs().empty() ? -1 : interpreter->outputs()[0];
    output = TFLiteTensorWrapper<float>(interpreter->tensor(outputIndex));
    const bool outputOk = output.data && output.count == 1 && !output.owns;
    status = inputOk && outputOk ? ZEVA_SUCCESS : ZEVA_E_MODEL;
}

float PassiveLivenessModel::run(const TIppiImage& image) {
    int runStatus = ZEVA_SUCCESS;
    return run(image, runStatus);
}

float PassiveLivenessModel::run(const TIppiImage& image, int& runStatus) {
    runs_.fetch_add(1, std::memory_order_relaxed);
    // One run at a time on a model: a thread that waits for it lends itself
    // to the running one's layers meanwhile, and the run's own layer loops
    // wait for their own indices only, as other loops' work may come back
    // to this model.
    lock_while_helping(api_mutex);
    std::lock_guard<std::mutex> lock(api_mutex, std::adopt_lock);
    OwnLoopsOnly ownLoops;
    const float score = run_locked(image);
    runStatus = status;
    return score;
}

float PassiveLivenessModel::run_locked(const TIppiImage& image) {
    if (image.width < 0 || image.height < 0 || (unsigned long)image.width != side ||
        (unsigned long)image.height != side) {
        status = ZEVA_E_BAD_ARGUMENT;
        return 0.f;
    }
    if (!interpreter) {
        status = ZEVA_E_MODEL;
        return 0.f;
    }
    tflite_tensor_views::RGBImage<float> view{input_view};
    if (!view.copy_image_data(image)) {
        status = ZEVA_E_BAD_ARGUMENT;
        return 0.f;
    }
    _invoke_model();
    // The runner's delegates keep every tensor in memory it owns: the output
    // is always readable here. A network that yields no finite number has
    // failed; its output is no score.
    const float score = output_view.data[0];
    if (!std::isfinite(score)) {
        status = ZEVA_E_MODEL;
        return 0.f;
    }
    status = ZEVA_SUCCESS;
    return score;
}

bool tflite_tensor_views::RGBImage<float>::copy_image_data(const TIppiImage& image) {
    int channels = 0;
    switch (image.mode) {
        case TIM_GRAY_8U: channels = 1; break;
        case TIM_RGB_8U: channels = 3; break;
        case TIM_RGBA_8U: channels = 4; break;
        default: return false;
    }
    if (!image.data || size_t(image.width) * size_t(image.height) * 3 > view.count) return false;
    float* out = view.data;
    for (int y = 0; y < image.height; ++y) {
        const uint8_t* row = image.PictureRow(y);
        for (int x = 0; x < image.width; ++x, out += 3) {
            const uint8_t* p = row + size_t(x) * size_t(channels);
            if (channels == 1) out[0] = out[1] = out[2] = p[0];
            else {
                out[0] = p[0];
                out[1] = p[1];
                out[2] = p[2];
            }
        }
    }
    return true;
}
