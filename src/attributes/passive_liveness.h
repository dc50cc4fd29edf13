// PassiveLivenessModel: the TFLiteModel of the passive-liveness network,
// a side x side R-G-B float input (raw 0..255 values, rows from the top of
// the picture) and one float output, the liveness score.
#pragma once

#include <atomic>
#include <cstdint>

#include "attributes/tflite_model.h"
#include "image/ippi_image.h"

class PassiveLivenessModel final : public TFLiteModel {
public:
    PassiveLivenessModel(const char* path, const unsigned long& side, const TFLiteModel::delegate& d);
    PassiveLivenessModel(const std::string& path, const unsigned long& side, const TFLiteModel::delegate& d);
    PassiveLivenessModel(buffer<unsigned long long> words, const unsigned long& side, const TFLiteModel::delegate& d);
    ~PassiveLivenessModel() = default;

    // The score of an image of exactly side x side pixels (0 on failure);
    // error() tells the outcome. One run at a time per model. A score that
    // is not a finite number is the network's failure (ZEVA_E_MODEL).
    float run(const TIppiImage& image);
    // As run, with the status this run left (error() may already tell a
    // later run's).
    float run(const TIppiImage& image, int& runStatus);
    // How many times run() has been called on this model.
    uint64_t runs() const { return runs_.load(std::memory_order_relaxed); }

    // The library-wide model (context 0): built by ZEVA_Initialize, dropped
    // by ZEVA_Finalize.
    static PassiveLivenessModel* default_model;

protected:
    void _init_input_output_tensors(zeva::tfl::Interpreter* interpreter, int& outputIndex,
                                    TFLiteTensorWrapper<float>& input, TFLiteTensorWrapper<float>& output) override;

private:
    // run's work; the caller holds the API mutex.
    float run_locked(const TIppiImage& image);

    unsigned long side;
    std::atomic<uint64_t> runs_{0};
};

namespace tflite_tensor_views {

template <class T>
struct RGBImage;

// Writes an image into a float input view as rows from the top of the
// picture, three values a pixel (grey repeated; alpha dropped).
template <>
struct RGBImage<float> {
    TFLiteTensorWrapper<float>& view;
    // False for a mode other than 8-bit grey, RGB or RGBA, or a view too small.
    bool copy_image_data(const TIppiImage& image);
};

}  // namespace tflite_tensor_views
