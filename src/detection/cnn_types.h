// Value types shared by the library's convolutional networks: the layer
// record, the float tensor and the byte picture that feeds a network.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "detection/tensor_allocator.h"
#include "zeva.hpp"

template <class T>
struct PointT {
    T x;  // columns
    T y;  // rows
};

class Tensor3;

// One convolution layer (also the detector's prior-box table). The record
// does not own `name`; built-in records point into compiled-in data, records
// read from a model file own `weights` and `bias`.
struct CNN_Weights {
    int32_t kw = 0;
    int32_t kh = 0;
    int32_t depth_in = 0;
    int32_t count_out = 0;
    int32_t stride = 0;
    const char* name = nullptr;
    const float* weights = nullptr;
    const float* bias = nullptr;  // count_out values, or null
    int32_t flag = 0;

    // ---- convolution kernels (cnn_convolve.cpp). Each reads an input map
    // (W x H, rowStride elements a row, channels interleaved), adds the bias,
    // applies the mode's activation and returns a new tensor. Modes: 0 planar
    // output, 1 interleaved linear, 3 interleaved rectified. `valid` (may be
    // null) bounds the work; W and H bound the taps.
    template <class TensorT, class In, int Mode>
    TensorT convolve(const In* in, int W, int H, int rowStride, const PointT<int>* valid) const;
    // Fixed-depth kernels: channels computed in pairs (an odd last one stays
    // zero); the border beyond `valid` keeps the bias.
    template <int K, int S, int D, int Mode>
    Tensor3 convolve_byZ_byline(const float* in, int W, int H, int rowStride, const PointT<int>* valid) const;
    // Byte input (the detector's canvas, the recognition crop), one pool task
    // per output row.
    template <int K, int S, int Mode>
    Tensor3 layer_on_tensor(const unsigned char* in, int W, int H, int rowStride, const PointT<int>* valid) const;
    // The same (interleaved, linear) followed by the rectified pooling
    // (max_pool_layer_3x3_s2_with_CReLU): the same values, without the
    // layer's whole map in memory.
    template <int K, int S>
    Tensor3 layer_on_tensor_pooled(const unsigned char* in, int W, int H, int rowStride,
                                   const PointT<int>* valid) const;

    // Detector weight order: ((o * kh + r) * kw + c) * depth_in + i.
    static int64_t detector_index(const CNN_Weights& l, int o, int r, int c, int i) {
        return ((int64_t(o) * l.kh + r) * l.kw + c) * l.depth_in + i;
    }
    // Recognition weight order: ((o * depth_in + i) * kh + r) * kw + c.
    static int64_t recognition_index(const CNN_Weights& l, int o, int i, int r, int c) {
        return ((int64_t(o) * l.depth_in + i) * l.kh + r) * l.kw + c;
    }
};

// Reports a shape that network code cannot process: the fixed message on
// standard output, then std::logic_error with the same text.
[[noreturn]] void network_failure(const char* message);

template <class T>
class TTensor3 {
public:
    int32_t depth = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t layout = 0;  // 0 planar, 1 channel-interleaved
    PointT<int> valid{0, 0};
    std::vector<T, TensorAllocator<T>> data;

    TTensor3() = default;
    TTensor3(int d, int w, int h, int lay, PointT<int> v)
        : depth(d), width(w), height(h), layout(lay), valid(v), data(size_t(d) * w * h, T(0)) {}

    // Planar: (c * height + y) * width + x; interleaved: (y * width + x) * depth + c.
    size_t index(int c, int x, int y) const {
        return layout == 0 ? (size_t(c) * height + y) * width + x : (size_t(y) * width + x) * depth + c;
    }
    T& at(int c, int x, int y) { return data[index(c, x, y)]; }
    const T& at(int c, int x, int y) const { return data[index(c, x, y)]; }

    // In place: output channel c (c < depth / 4) is the largest of channels
    // c, c + depth/4, c + depth/2 and c + 3 depth/4 (four-way max-feature-map).
    void mfm_layer(bool = false) { mfm(4); }
    // In place, for `ways` 2 or 4: the largest of the `ways` channel groups.
    void mfm(int ways);
    // In place: 2 x 2 maximum pooling with stride 2; sizes halve (truncated).
    void max_pool_layer_2x2_s2();
};

template <class T>
void TTensor3<T>::mfm(int ways) {
    const int out = depth / ways;
    if (layout == 0) {
        const size_t plane = size_t(width) * height, group = plane * out;
        for (size_t j = 0; j < group; ++j) {
            T m = data[j];
            for (int g = 1; g < ways; ++g) m = std::max(m, data[j + g * group]);
            data[j] = m;
        }
    } else {
        const size_t positions = size_t(width) * height;
        for (size_t p = 0; p < positions; ++p) {
            const T* src = data.data() + p * depth;
            T* dst = data.data() + p * out;
            for (int c = 0; c < out; ++c) {
                T m = src[c];
                for (int g = 1; g < ways; ++g) m = std::max(m, src[c + g * out]);
                dst[c] = m;  // dst never overtakes the source values still needed
            }
        }
    }
    depth = out;
    data.resize(size_t(depth) * width * height);
}

template <class T>
void TTensor3<T>::max_pool_layer_2x2_s2() {
    const int w = width / 2, h = height / 2;
    std::vector<T, TensorAllocator<T>> out(size_t(depth) * w * h);
    for (int c = 0; c < depth; ++c)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const T a = std::max(at(c, 2 * x, 2 * y), at(c, 2 * x + 1, 2 * y));
                const T b = std::max(at(c, 2 * x, 2 * y + 1), at(c, 2 * x + 1, 2 * y + 1));
                out[layout == 0 ? (size_t(c) * h + y) * w + x : (size_t(y) * w + x) * depth + c] = std::max(a, b);
            }
    width = w;
    height = h;
    valid = {(valid.x - 1) / 2 + 1, (valid.y - 1) / 2 + 1};
    data = std::move(out);
}

class Tensor3 : public TTensor3<float> {
public:
    using TTensor3<float>::TTensor3;
    Tensor3() = default;
    Tensor3(const Tensor3&) = default;
    Tensor3& operator=(const Tensor3&) = default;
    Tensor3(Tensor3&&) noexcept = default;

    // ---- single-plane kernels of the recognition network
    // (recognition/recognition_kernels.cpp). Called on a planar input that
    // carries a border of K/2 zeros; `out` is one zero-filled output plane
    // of (W / stride) x (H / stride) floats for the unpadded map W x H. No
    // bias, no activation. Shapes that do not fit fail with a fixed message
    // (network_failure).
    void convolve(const CNN_Weights& w, int stride, float* out) const;
    void convolve1x1_s1(const CNN_Weights& w, float* out) const;
    void convolve3x3_s1(const CNN_Weights& w, float* out) const;
    void convolve5x5_s1(const CNN_Weights& w, float* out) const;
    void convolve3x3_s2(const CNN_Weights& w, float* out) const;
    template <int K, int S>
    void convolveCxC_S(const CNN_Weights& w, float* out) const;
    // Takes the source's shape and values; the previous data is released.
    // Self-assignment leaves the tensor as it is.
    Tensor3& operator=(Tensor3&& other) noexcept {
        if (this == &other) return *this;
        depth = other.depth;
        width = other.width;
        height = other.height;
        layout = other.layout;
        valid = other.valid;
        data = std::move(other.data);
        return *this;
    }
};

// Two layers of one shape (K x K with K odd, stride 1, one input depth)
// over one interleaved map as one layer of a.count_out + b.count_out
// channels, a's first: interleaved, linear, zero outside the work extent;
// each value as the layer alone gives it in the lanes form (layers of 16
// channels or more; fewer take another form, which rounds apart). Empty
// when the engine has no lanes form or the shapes differ: the caller runs
// the layers one by one.
Tensor3 convolve_joined(const CNN_Weights& a, const CNN_Weights& b, const float* in, int W, int H, int rowStride,
                        const PointT<int>* valid);

// ReLU(Tensor3&) is exported: zeva.hpp.

// A picture of N interleaved channels of T, rows from the top down. The
// three references are bound to the buffer's own fields.
template <class T, int N>
class ImageBuff {
public:
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t stride_ = 0;  // width * N
    std::vector<T, TensorAllocator<T>> pixels;
    int32_t& width;
    int32_t& height;
    int32_t& stride;

    ImageBuff() : width(width_), height(height_), stride(stride_) {}
    ImageBuff(int w, int h)
        : width_(w), height_(h), stride_(w * N), pixels(size_t(h) * w * N, T(0)), width(width_), height(height_),
          stride(stride_) {}
    // The same without zeroing: for a producer that writes every value.
    struct NoFill {};
    ImageBuff(int w, int h, NoFill)
        : width_(w), height_(h), stride_(w * N), width(width_), height(height_), stride(stride_) {
        pixels.resize(size_t(h) * w * N);
    }
    ImageBuff(const ImageBuff& o)
        : width_(o.width_), height_(o.height_), stride_(o.stride_), pixels(o.pixels), width(width_),
          height(height_), stride(stride_) {}
    ImageBuff(ImageBuff&& o) noexcept
        : width_(o.width_), height_(o.height_), stride_(o.stride_), pixels(std::move(o.pixels)), width(width_),
          height(height_), stride(stride_) {
        o.width_ = o.height_ = o.stride_ = 0;
    }
    ImageBuff& operator=(const ImageBuff& o) {
        width_ = o.width_;
        height_ = o.height_;
        stride_ = o.stride_;
        pixels = o.pixels;
        return *this;
    }
    ImageBuff& operator=(ImageBuff&& o) noexcept {
        if (this == &o) return *this;
        width_ = o.width_;
        height_ = o.height_;
        stride_ = o.stride_;
        pixels = std::move(o.pixels);
        o.width_ = o.height_ = o.stride_ = 0;
        return *this;
    }

    T* row(int y) { return pixels.data() + size_t(y) * stride_; }
    const T* row(int y) const { return pixels.data() + size_t(y) * stride_; }
};
