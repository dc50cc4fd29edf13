/*
 * Builds the recognition descriptor for a face crop: stretch the crop's contrast, run the network,
 * then scale the result to unit length. recognitionForward tries the blocked pass first and falls
 * back to the plane-by-plane pass, made of convLayer, fullyConnectedLayer and the Tensor3 steps,
 * only when the blocked pass refuses the crop or layer shapes. Both passes give the same values
 * within rounding, so finishDescriptor gets equivalent input from either.
 */
#include "recognition/recognition_network.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pool/parallel_for.h"
#include "recognition/recognition_blocked_pass.h"
#include "recognition/recognition_kernels.h"
#include "recognition/recognition_weights.h"

ImageBuff<unsigned char, 1> normalizeImageBuf(const ImageBuff<unsigned char, 1>& buffer) {
    ImageBuff<unsigned char, 1> out(buffer);
    // Negative sizes count as zero, and only pixels the buffer actually holds are counted, so an
    // empty or inconsistent buffer returns a plain copy.
    const size_t n = std::min(out.pixels.size(), size_t(std::max(0, out.width)) * size_t(std::max(0, out.height)));
    if (n == 0) return out;
    const auto mm = std::minmax_element(out.pixels.begin(), out.pixels.begin() + ptrdiff_t(n));
    const int lo = *mm.first, hi = *mm.second;
    // A flat crop has no range to stretch and is returned unchanged, which also avoids dividing by
    // zero below.
    if (hi == lo) return out;
    // One division per grey level instead of one per pixel.
    unsigned char stretch[256];
    // Only entries lo..hi are filled; every counted pixel lies in that range, so the others are
    // never read. Example: lo 50, hi 150, grey 100 maps to (50 * 255) / 100 = 127.
    for (int v = lo; v <= hi; ++v) stretch[v] = (unsigned char)(((v - lo) * 255) / (hi - lo));
    for (size_t i = 0; i < n; ++i) out.pixels[i] = stretch[out.pixels[i]];
    return out;
}

Tensor3 padImageTensor(const Tensor3& input, int k) {
    const int w = input.width + 2 * k, h = input.height + 2 * k;
    Tensor3 out(input.depth, w, h, 0, PointT<int>{w, h});
    for (int c = 0; c < input.depth; ++c)
        for (int y = 0; y < input.height; ++y)
            std::memcpy(&out.data[(size_t(c) * h + y + k) * w + k],
                        &input.data[(size_t(c) * input.height + y) * input.width], sizeof(float) * size_t(input.width));
    // Checks the shape of the result against the source, failing the network on a mismatch.
    if (out.depth != input.depth || out.width != input.width + 2 * k || out.height != input.height + 2 * k)
        network_failure("err padding");
    return out;
}

Tensor3 convLayer(const Tensor3& input, const CNN_Weights& layer, int) {
    // Output maps keep the input size divided by the stride, with each side padded by kw / 2 so
    // that a stride-1 K x K kernel yields a map the size of the input.
    const int w = input.width / layer.stride, h = input.height / layer.stride;
    Tensor3 out(layer.count_out, w, h, 0, PointT<int>{w, h});
    Tensor3 padded;
    const Tensor3* src = &input;
    if (layer.kw != 1) {
        padded = padImageTensor(input, layer.kw / 2);
        src = &padded;
    }
    struct _TaskRunner_ : mt_Task {
        const Tensor3& in;
        const CNN_Weights& layer;
        Tensor3& out;
        _TaskRunner_(const Tensor3& i, const CNN_Weights& l, Tensor3& o) : in(i), layer(l), out(o) {}
        // Task o computes output channel o alone: a copy of the layer whose weights point at that
        // channel's kw x kh x depth_in block, convolved into its own plane, then that channel's
        // bias (zero if absent) added to every position.
        void run(int o) override {
            CNN_Weights row = layer;
            row.weights = layer.weights + size_t(o) * layer.kw * layer.kh * layer.depth_in;
            const size_t plane = size_t(out.width) * out.height;
            float* dst = out.data.data() + o * plane;
            in.convolve(row, layer.stride, dst);
            const float b = layer.bias ? layer.bias[o] : 0.f;
            for (size_t j = 0; j < plane; ++j) dst[j] += b;
        }
    } runner(*src, layer, out);
    // One task per output channel, run in parallel; the channels write disjoint planes.
    runner.execute(0, layer.count_out);
    return out;
}

float linearOp(const Tensor3& input, const CNN_Weights& row) {
    const int64_t n = int64_t(input.height) * input.depth * input.width;
    // The whole tensor, in channel, row, column order, is one input vector of the row.
    if (n != row.depth_in || int64_t(input.data.size()) < n) network_failure("error w size");
    if (row.kh != 1 || row.kw != 1) network_failure("error w dimensions");
    // Vector partial sums: the order of the additions differs from a plain
    // index-order loop only in rounding, at a fraction of its latency.
    return recognition_kernels::ops().dot(input.data.data(), row.weights, int(n));
}

Tensor3 fullyConnectedLayer(const Tensor3& input, const CNN_Weights& layer) {
    Tensor3 out(layer.count_out, 1, 1, 0, PointT<int>{1, 1});
    for (int i = 0; i < layer.count_out; ++i) {
        CNN_Weights row = layer;
        row.weights = layer.weights + size_t(i) * layer.kw * layer.kh * layer.depth_in;
        // Output i is the dot product with weight row i plus bias i.
        out.data[size_t(i)] = linearOp(input, row) + (layer.bias ? layer.bias[i] : 0.f);
    }
    return out;
}

Tensor3 imageGrayToTensor(const ImageBuff<unsigned char, 1>& buffer) {
    Tensor3 t(1, buffer.width, buffer.height, 0, PointT<int>{buffer.width, buffer.height});
    const float scale = 1.f / 255.f;
    for (int y = 0; y < buffer.height; ++y)
        for (int x = 0; x < buffer.width; ++x) t.data[size_t(y) * buffer.width + x] = float(buffer.row(y)[x]) * scale;
    return t;
}

Tensor3 firstRecognitionLayer(const ImageBuff<unsigned char, 1>& stretched, const CNN_Weights& layer) {
    const PointT<int> valid{stretched.width, stretched.height};
    return layer.layer_on_tensor<5, 1, 0>(stretched.pixels.data(), stretched.width, stretched.height, stretched.stride,
                                          &valid);
}

std::vector<float> getCNNFaceTemplate(const ImageBuff<unsigned char, 1>& crop, float& norm) {
    if (!recognition_weights_available()) throw recognition_model_missing();
    return recognitionForward(crop, recognition_layers(), norm);
}

std::vector<float> recognitionForward(const ImageBuff<unsigned char, 1>& crop, const RecognitionLayers& L,
                                      float& norm) {
    const ImageBuff<unsigned char, 1> stretched = normalizeImageBuf(crop);
    std::vector<float> out(kDescriptorLength);
    // The blocked pass writes nothing when it returns false, so out is replaced wholesale by the
    // plane pass's result.
    if (!recognitionForwardBlocked(stretched, L, out.data())) out = recognitionForwardPlanes(stretched, L);
    return finishDescriptor(std::move(out), norm);
}

Tensor3 recognitionConvolutions(const ImageBuff<unsigned char, 1>& stretched, const RecognitionLayers& L) {
    // The layers, and the places of the 2 x 2 pools, follow the same order as the blocked pass's
    // step table.
    Tensor3 t = firstRecognitionLayer(stretched, L.features0);
    t.mfm(2);
    t.max_pool_layer_2x2_s2();
    t = convLayer(t, L.conv2a);
    t.mfm(2);
    t = convLayer(t, L.conv2);
    t.mfm_layer();
    t.max_pool_layer_2x2_s2();
    t = convLayer(t, L.conv4a);
    t.mfm_layer();
    t = convLayer(t, L.conv4);
    t.mfm_layer();
    t.max_pool_layer_2x2_s2();
    t = convLayer(t, L.conv6a);
    t.mfm_layer();
    t = convLayer(t, L.conv6);
    t.mfm_layer();
    t = convLayer(t, L.conv7a);
    t.mfm_layer();
    t = convLayer(t, L.conv7);
    t.mfm(2);
    t.max_pool_layer_2x2_s2();
    return t;
}

std::vector<float> recognitionForwardPlanes(const ImageBuff<unsigned char, 1>& stretched, const RecognitionLayers& L) {
    Tensor3 t = fullyConnectedLayer(recognitionConvolutions(stretched, L), L.fc1);
    t.mfm(2);
    return std::vector<float>(t.data.begin(), t.data.end());
}

// Scales to unit length and reports the length. Example: {3, 4} gives norm 5 and {0.6, 0.8}.
std::vector<float> finishDescriptor(std::vector<float> out, float& norm) {
    float sum = 0;
    for (float v : out) sum += v * v;
    norm = std::sqrt(sum);
    // A zero, infinite or NaN length has no usable direction.
    if (norm > 0 && std::isfinite(norm)) {
        const float inv = 1.f / norm;
        for (float& v : out) v *= inv;
    } else {
        std::fill(out.begin(), out.end(), 0.f);  // no direction: a zero descriptor, never NaN
        norm = 0;
    }
    return out;
}

std::vector<float> getCNNFaceTemplate(ImageBuff<unsigned char, 1>& crop, std::map<std::string, CNN_Weights>&,
                                      float& norm) {
    // The cast selects the const overload; passing crop as it is would pick this overload again
    // and recurse. The map argument is not used.
    return getCNNFaceTemplate(static_cast<const ImageBuff<unsigned char, 1>&>(crop), norm);
}
