// The recognition network: its steps on small cases, the whole forward pass
// on random weights against a slow scalar reference, and the built-in
// weights against reference vectors of the training tools.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "library_test.h"
#include "pool/parallel_for.h"
#include "recognition/recognition_kernels.h"
#include "recognition/recognition_network.h"
#include "recognition/recognition_weights.h"
#include "recognition_reference.h"

namespace {

// The bytes replace the pixels in their given order, so callers pass exactly w * h of them, row
// after row (16 for a 4 x 4 crop).
ImageBuff<unsigned char, 1> crop_of(const std::vector<unsigned char>& bytes, int w, int h) {
    ImageBuff<unsigned char, 1> b(w, h);
    b.pixels.assign(bytes.begin(), bytes.end());
    return b;
}

// A crop with no spread of values, all 77, comes back unchanged. Otherwise the lowest value maps
// to 0 and the highest to 255, with fractions cut off. For 10..20: 15 gives 5/10 * 255 = 127.5, so
// 127, and 12 gives 2/10 * 255 = 51.
TEST(RecognitionNetwork, ContrastStretch) {
    const ImageBuff<unsigned char, 1> flat = crop_of(std::vector<unsigned char>(16, 77), 4, 4);
    EXPECT_EQ(normalizeImageBuf(flat).pixels, flat.pixels);
    const ImageBuff<unsigned char, 1> span = crop_of({10, 20, 15, 12}, 2, 2);
    const ImageBuff<unsigned char, 1> s = normalizeImageBuf(span);
    EXPECT_EQ(s.pixels, (decltype(s.pixels){0, 255, 127, 51}));
    EXPECT_EQ(span.pixels, (decltype(span.pixels){10, 20, 15, 12}));  // the input stays as it was
}

// Max-feature-map pairs channel k with channel k + depth/ways. With depth 4 and 2 ways, channel 0
// is max(1, 3) = 3 and channel 1 is max(5, 2) = 5. mfm_layer() takes all four channels of this
// tensor down to one, giving 5.
TEST(RecognitionNetwork, MaxFeatureMapAndPooling) {
    Tensor3 t(4, 1, 1, 0, PointT<int>{1, 1});
    t.data = {1, 5, 3, 2};
    Tensor3 two = t;
    two.mfm(2);
    EXPECT_EQ(two.depth, 2);
    EXPECT_EQ(two.data, (decltype(t.data){3, 5}));
    t.mfm_layer();
    EXPECT_EQ(t.depth, 1);
    EXPECT_EQ(t.data, (decltype(t.data){5}));

    // A 2 x 2 map pooled with stride 2 keeps its largest value, 4, and the valid region shrinks
    // from 2 x 2 to 1 x 1.
    Tensor3 p(1, 2, 2, 0, PointT<int>{2, 2});
    p.data = {1, 2, 3, 4};
    p.max_pool_layer_2x2_s2();
    EXPECT_EQ(p.data, (decltype(t.data){4}));
    EXPECT_EQ(p.valid.x, 1);
    EXPECT_EQ(p.valid.y, 1);
}

// The row expects 1 * 1 * 4608 inputs. 4607 inputs fail the size check. 128 * 6 * 6 = 4608 inputs
// pass the size check but fail the dimension check while kh is 3.
TEST(RecognitionNetwork, LinearOpShapeErrors) {
    std::vector<float> w(4608, 1.f);
    CNN_Weights row;
    row.kw = row.kh = 1;
    row.depth_in = 4608;
    row.count_out = 1;
    row.weights = w.data();
    const Tensor3 short_input(1, 4607, 1, 0, PointT<int>{4607, 1});
    testing::internal::CaptureStdout();
    EXPECT_THROW(linearOp(short_input, row), std::logic_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error w size\n");
    const Tensor3 input(128, 6, 6, 0, PointT<int>{6, 6});
    row.kh = 3;
    testing::internal::CaptureStdout();
    EXPECT_THROW(linearOp(input, row), std::logic_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error w dimensions\n");
    // With kh back to 1 the shapes agree. Every weight is 1, so the result is the sum of the
    // input, which must be 0 for this freshly built tensor.
    row.kh = 1;
    EXPECT_FLOAT_EQ(linearOp(input, row), 0.f);
}

// The built-in table must list the ten layers in exactly this order, each also found by name in
// loadLayers().
TEST(RecognitionNetwork, LayerTable) {
    const std::map<std::string, CNN_Weights> m = loadLayers();
    const char* names[] = {"module.fc1.filter",
                           "module.features.0.filter",
                           "module.features.2.conv.filter",
                           "module.features.2.conv_a.filter",
                           "module.features.4.conv.filter",
                           "module.features.4.conv_a.filter",
                           "module.features.6.conv.filter",
                           "module.features.6.conv_a.filter",
                           "module.features.7.conv.filter",
                           "module.features.7.conv_a.filter"};
    ASSERT_EQ(m.size(), 10u);
    size_t weights = 0, biases = 0;
    for (int i = 0; i < kRecognitionLayerCount; ++i) {
        EXPECT_STREQ(Recognition_CNN_Weights[i].name, names[i]);
        ASSERT_EQ(m.count(names[i]), 1u);
        const CNN_Weights& r = Recognition_CNN_Weights[i];
        weights += size_t(r.kw) * r.kh * r.depth_in * r.count_out;
        biases += size_t(r.count_out);
    }
    // These totals follow from the shapes used for RandomNetwork. fc1 alone has 4608 * 512 =
    // 2359296 weights. The nine convolution layers add 388448, giving 2747744. The biases are 512
    // + 96 + 192 + 96 + 384 + 96 + 256 + 192 + 256 + 128 = 2208.
    EXPECT_EQ(weights, 2747744u);
    EXPECT_EQ(biases, 2208u);
}

// The ten layers of the network with random weights of a moderate scale.
struct RandomNetwork {
    // Members are built in declaration order and each draws from this generator in turn. The fixed
    // seed therefore gives the same weights every time, and reordering these fields changes every
    // weight after the move.
    std::mt19937 rng{11};
    // Arguments are kernel side, input depth, output count, generator and scale. The scale 0.6 /
    // sqrt(fan-in) keeps sums of moderate size, for example 0.6 / sqrt(4608) ≈ 0.0088 for fc1. The
    // first layer reads raw pixels of up to 255, hence its small 0.004.
    rec_ref::Layer fc1{1, 4608, 512, rng, 0.6f / std::sqrt(4608.f)};
    rec_ref::Layer f0{5, 1, 96, rng, 0.004f};
    rec_ref::Layer c2{3, 48, 192, rng, 0.6f / std::sqrt(48 * 9.f)};
    rec_ref::Layer c2a{1, 48, 96, rng, 0.6f / std::sqrt(48.f)};
    rec_ref::Layer c4{3, 24, 384, rng, 0.6f / std::sqrt(24 * 9.f)};
    rec_ref::Layer c4a{1, 48, 96, rng, 0.6f / std::sqrt(48.f)};
    rec_ref::Layer c6{3, 48, 256, rng, 0.6f / std::sqrt(48 * 9.f)};
    rec_ref::Layer c6a{1, 96, 192, rng, 0.6f / std::sqrt(96.f)};
    rec_ref::Layer c7{3, 32, 256, rng, 0.6f / std::sqrt(32 * 9.f)};
    rec_ref::Layer c7a{1, 64, 128, rng, 0.6f / std::sqrt(64.f)};
    // The order here matches the built-in table checked in LayerTable: fc1 first, then the
    // features layers.
    RecognitionLayers layers() const {
        return {fc1.rec, f0.rec, c2.rec, c2a.rec, c4.rec, c4a.rec, c6.rec, c6a.rec, c7.rec, c7a.rec};
    }
};

// A slow scalar path over rec_ref kernels, used as the yardstick for recognitionForward. The fully
// connected sums run in double. norm receives the length of the 256 values before they are scaled
// to unit length.
std::vector<float> reference_forward(const ImageBuff<unsigned char, 1>& crop, const RandomNetwork& n, float& norm) {
    const ImageBuff<unsigned char, 1> s = normalizeImageBuf(crop);
    Tensor3 t(1, 96, 96, 0, PointT<int>{96, 96});
    // The stretched crop is copied pixel by pixel into a one-channel 96 x 96 float tensor.
    for (size_t i = 0; i < t.data.size(); ++i) t.data[i] = float(s.pixels[i]);
    t = rec_ref::conv_layer(t, n.f0.rec);
    rec_ref::mfm(t, 2);
    rec_ref::pool(t);
    // Each step is a convolution, then a max-feature-map with the given ways, then an optional 2 x
    // 2 pool. The depths chain: 96 / 2 = 48, c2a 96 / 2 = 48, c2 192 / 4 = 48, c4a 96 / 4 = 24, c4
    // 384 / 4 = 96, c6a 192 / 4 = 48, c6 256 / 4 = 64, c7a 128 / 4 = 32, c7 256 / 2 = 128. The
    // four pools take 96 down to 6, so fc1 reads 128 * 6 * 6 = 4608 values.
    const struct {
        const rec_ref::Layer& l;
        int ways;
        bool pool;
    } steps[] = {{n.c2a, 2, false}, {n.c2, 4, true},  {n.c4a, 4, false}, {n.c4, 4, true},
                 {n.c6a, 4, false}, {n.c6, 4, false}, {n.c7a, 4, false}, {n.c7, 2, true}};
    for (const auto& st : steps) {
        t = rec_ref::conv_layer(t, st.l.rec);
        rec_ref::mfm(t, st.ways);
        if (st.pool) rec_ref::pool(t);
    }
    std::vector<float> fc(512);
    for (int o = 0; o < 512; ++o) {
        double s = n.fc1.b[size_t(o)];
        for (int i = 0; i < 4608; ++i) s += double(n.fc1.w[size_t(o) * 4608 + i]) * t.data[size_t(i)];
        fc[size_t(o)] = float(s);
    }
    // A last two-way max-feature-map pairs output i with output i + 256, leaving 256 values whose
    // squared sum gives the norm.
    std::vector<float> d(256);
    double sum = 0;
    for (int i = 0; i < 256; ++i) {
        d[size_t(i)] = std::max(fc[size_t(i)], fc[size_t(i) + 256]);
        sum += double(d[size_t(i)]) * d[size_t(i)];
    }
    norm = float(std::sqrt(sum));
    for (float& v : d) v = float(v / std::sqrt(sum));
    return d;
}

// A smooth pattern 128 ± 60 plus noise from -20 to 19, clamped to 0..255. The seed fixes every
// pixel.
ImageBuff<unsigned char, 1> random_crop(unsigned seed) {
    std::mt19937 rng(seed);
    ImageBuff<unsigned char, 1> c(96, 96);
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 96; ++x)
            c.row(y)[x] = (unsigned char)(std::min(255.0, std::max(0.0, 128 + 60 * std::sin(x * 0.2) *
                                                                                  std::cos(y * 0.13) +
                                                                              double(rng() % 40) - 20)));
    return c;
}

class RecognitionForward : public LibraryTest {};

// Each of the 256 values must agree within 1e-4. The result must have unit length within 1e-5, and
// the norm must agree within a relative 1e-4.
TEST_F(RecognitionForward, RandomWeightsMatchScalarReference) {
    const RandomNetwork net;
    const ImageBuff<unsigned char, 1> crop = random_crop(1);
    float norm = 0, refNorm = 0;
    const std::vector<float> got = recognitionForward(crop, net.layers(), norm);
    const std::vector<float> want = reference_forward(crop, net, refNorm);
    ASSERT_EQ(got.size(), 256u);
    double len = 0;
    for (size_t i = 0; i < 256; ++i) {
        EXPECT_NEAR(got[i], want[i], 1e-4f) << i;
        len += double(got[i]) * got[i];
    }
    EXPECT_NEAR(len, 1.0, 1e-5);
    EXPECT_NEAR(norm, refNorm, 1e-4f * refNorm);
}

// Zero fc1 weights and biases make every final output 0. The forward pass must then report norm 0
// and an all-zero descriptor rather than dividing by a zero length.
TEST_F(RecognitionForward, ZeroOutputGivesZeroDescriptor) {
    RandomNetwork net;
    std::fill(net.fc1.w.begin(), net.fc1.w.end(), 0.f);
    std::fill(net.fc1.b.begin(), net.fc1.b.end(), 0.f);
    float norm = -1;
    const std::vector<float> d = recognitionForward(random_crop(2), net.layers(), norm);
    EXPECT_EQ(norm, 0.f);
    for (float v : d) ASSERT_EQ(v, 0.f);
}

// Crops the training tools also build: reference vectors of the exported
// model for them lie beside the weights (data/recognition_reference.txt).
ImageBuff<unsigned char, 1> fixed_crop(int k) {
    // The generator state advances once per pixel for every k, even where the noise is unused. Its
    // 32-bit wraparound and update order must stay exactly as they are for the crops to equal the
    // training tools' crops. noise lies in 0..31. k = 0 is a wrapping gradient, k = 1 is a
    // 12-pixel checkerboard of 40 or 200 plus noise, and k = 2 is a sine pattern plus noise minus
    // 16.
    ImageBuff<unsigned char, 1> c(96, 96);
    uint32_t state = 12345u + 977u * uint32_t(k);
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 96; ++x) {
            state = state * 1103515245u + 12345u;
            const int noise = int((state >> 16) % 32);
            int v = 0;
            if (k == 0) v = (x * 2 + y) % 256;
            if (k == 1) v = ((x / 12 + y / 12) % 2) * 160 + 40 + noise;
            if (k == 2) v = int(127 + 100 * std::sin(x * 0.17) * std::cos(y * 0.11)) + noise - 16;
            c.row(y)[x] = (unsigned char)std::min(255, std::max(0, v));
        }
    return c;
}

TEST_F(RecognitionForward, BuiltInWeightsMatchTrainingReference) {
    // Without built-in weights the template call must throw recognition_model_missing before the
    // test skips.
    if (!recognition_weights_available()) {
        float norm = 0;
        EXPECT_THROW(getCNNFaceTemplate(fixed_crop(0), norm), recognition_model_missing);
        GTEST_SKIP() << "the library was built without recognition weights";
    }
    // Layout: for each crop, its index, its norm, then its 256 values.
    std::ifstream ref(std::string(ZEVA_SOURCE_DIR) + "/data/recognition_reference.txt");
    ASSERT_TRUE(ref) << "data/recognition_reference.txt is missing";
    struct Reference {
        float norm;
        std::vector<float> values;
    };
    std::vector<Reference> refs;
    for (int k = 0; k < 3; ++k) {
        int index = -1;
        Reference r{0, std::vector<float>(256)};
        ref >> index >> r.norm;
        // An index out of step means the file is misread or misordered, so nothing after it is
        // trusted.
        ASSERT_EQ(index, k);
        for (float& v : r.values) ref >> v;
        refs.push_back(r);
    }
    // The engine in use on all three crops; every other vector engine the
    // processor has on one (their sums differ only in rounding).
    std::vector<const recognition_kernels::Ops*> engines{&recognition_kernels::ops(),
                                                         &recognition_kernels::portable_ops()};
    // Engines the processor lacks come back null and are left out.
    if (recognition_kernels::avx2_ops()) engines.push_back(recognition_kernels::avx2_ops());
    if (recognition_kernels::avx512_ops()) engines.push_back(recognition_kernels::avx512_ops());
    for (size_t e = 0; e < engines.size(); ++e) {
        const recognition_kernels::Ops* engine = engines[e];
        // An engine that equals the active one has already run on all three crops.
        if (e > 0 && engine == engines[0]) continue;
        // force_ops pins the engine used by the following template calls.
        recognition_kernels::force_ops(engine);
        for (int k = 0; k < (e == 0 ? 3 : 1); ++k) {
            float norm = 0;
            const std::vector<float> got = getCNNFaceTemplate(fixed_crop(k), norm);
            double diff = 0;
            // The largest absolute difference over the 256 values.
            for (size_t i = 0; i < 256; ++i) diff = std::max(diff, double(std::fabs(got[i] - refs[k].values[i])));
            EXPECT_LT(diff, 1e-4) << engine->name << " crop " << k;
            EXPECT_NEAR(norm, refs[k].norm, 1e-4 * refs[k].norm) << engine->name << " crop " << k;
        }
    }
    // Restores the automatic choice so later tests do not stay pinned. The loop uses only
    // non-fatal checks, so this line is always reached.
    recognition_kernels::force_ops(nullptr);
}

// Without the LibraryTest fixture this only checks that the pass completes, with 256 values and a
// positive norm.
TEST(RecognitionForwardNoPool, RunsWithoutThePool) {
    // Outside ZEVA_Initialize the loops run on the calling thread.
    const RandomNetwork net;
    float norm = 0;
    const std::vector<float> d = recognitionForward(random_crop(3), net.layers(), norm);
    EXPECT_EQ(d.size(), 256u);
    EXPECT_GT(norm, 0.f);
}

}  // namespace
