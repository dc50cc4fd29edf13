// Every operator case the builder writes, run with the plain and the fast
// kernels, against a double-precision reference written here from the
// operator's definition (TensorFlow Lite's padding rule included).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <sstream>

#include "tflite/interpreter.h"
#include "tflite_test_util.h"

using namespace zeva::tfl;

namespace {

// One line of golden.txt: the case name, which also names the model under golden/, the operator
// name, and the operator's key=value parameters.
struct Case {
    std::string name, op;
    std::map<std::string, std::string> params;
};

// Each line's first two words become name and op; every further word is split at its first '='. An
// unreadable file gives an empty list, which the test's count check then fails.
std::vector<Case> read_cases() {
    std::vector<Case> cases;
    std::ifstream f(tflite_test_model("golden.txt"));
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        Case c;
        in >> c.name >> c.op;
        std::string kv;
        while (in >> kv) c.params[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
        cases.push_back(c);
    }
    return cases;
}

// Splits a comma list into integers, e.g. "2,1" gives {2, 1}; std::stoi throws on a part that is
// not a number.
std::vector<int> ints(const std::string& s) {
    std::vector<int> v;
    std::istringstream in(s);
    std::string part;
    while (std::getline(in, part, ',')) v.push_back(std::stoi(part));
    return v;
}

// The fused activation, applied in double; any other name, NONE included, leaves the value as it
// is.
double act(double v, const std::string& a) {
    if (a == "RELU") return std::max(v, 0.0);
    if (a == "RELU6") return std::min(std::max(v, 0.0), 6.0);
    if (a == "RELU_N1_TO_1") return std::min(std::max(v, -1.0), 1.0);
    return v;
}

// The expected output: its shape, and its values in row-major order in double precision.
struct Ref {
    std::vector<int> shape;
    std::vector<double> v;
};

// Output size and leading padding, written out from the rule: SAME keeps
// ceil(in / stride) positions and splits the missing cells with the smaller
// half before; VALID keeps the positions whose window fits.
void window(bool same, int in, int k, int s, int d, int& out, int& before) {
    // eff is the span the dilated window covers, e.g. k=3, d=2 gives 5. SAME with in=7, k=3, s=2
    // gives out=4, need=3*2+3-7=2, before=1; VALID with in=11 gives (11-3)/2+1=5.
    const int eff = (k - 1) * d + 1;
    out = same ? (in + s - 1) / s : (in - eff) / s + 1;
    const int need = (out - 1) * s + eff - in;
    before = need > 0 ? need / 2 : 0;
}

// Works from the graph's first operator and the input values already in its tensors. T returns
// null for an index past the operator's inputs or a negative one, which is how a missing bias
// reaches the b checks below.
Ref reference(const Case& c, const Graph& g) {
    const Operator& op = g.operators[0];
    auto T = [&](size_t i) -> const Tensor* {
        return i < op.inputs.size() && op.inputs[i] >= 0 ? &g.tensors[size_t(op.inputs[i])] : nullptr;
    };
    const Tensor& x = *T(0);
    const auto& xs = x.shape;
    const std::string a = c.params.count("act") ? c.params.at("act") : "NONE";
    Ref r;
    if (c.op == "CONV_2D" || c.op == "DEPTHWISE_CONV_2D" || c.op == "AVERAGE_POOL_2D" || c.op == "MAX_POOL_2D") {
        const bool same = c.params.at("padding") == "SAME";
        const auto st = ints(c.params.at("stride"));
        const bool pool = c.op.find("POOL") != std::string::npos;
        const auto dil = pool ? std::vector<int>{1, 1} : ints(c.params.at("dilation"));
        const Tensor* w = pool ? nullptr : T(1);
        const Tensor* b = pool ? nullptr : T(2);
        // Pools take the window from the filter parameter; convolution weights are read as
        // [O][KH][KW][C] and depthwise ones as [1][KH][KW][O].
        const int kh = pool ? ints(c.params.at("filter"))[0] : w->shape[1];
        const int kw = pool ? ints(c.params.at("filter"))[1] : w->shape[2];
        const int C = xs[3];
        // For depthwise, O is the weights' last dimension, a multiple of C; pools keep one output
        // per input channel.
        const int O = c.op == "CONV_2D" ? w->shape[0] : (c.op == "DEPTHWISE_CONV_2D" ? w->shape[3] : C);
        int oh, ow, pt, pl;
        window(same, xs[1], kh, st[0], dil[0], oh, pt);
        window(same, xs[2], kw, st[1], dil[1], ow, pl);
        r.shape = {xs[0], oh, ow, O};
        for (int n = 0; n < xs[0]; ++n)
            for (int oy = 0; oy < oh; ++oy)
                for (int ox = 0; ox < ow; ++ox)
                    for (int o = 0; o < O; ++o) {
                        // Max pooling starts below any float so the first in-image tap always
                        // wins.
                        double acc = c.op == "MAX_POOL_2D" ? -1e300 : 0.0;
                        int cells = 0;
                        for (int ky = 0; ky < kh; ++ky)
                            for (int kx = 0; kx < kw; ++kx) {
                                // Taps outside the image are skipped, which acts as zero padding
                                // for the sums and leaves them out of max and average.
                                const int iy = oy * st[0] - pt + ky * dil[0], ix = ox * st[1] - pl + kx * dil[1];
                                if (iy < 0 || ix < 0 || iy >= xs[1] || ix >= xs[2]) continue;
                                auto in = [&](int ch) { return double(x.floats[((size_t(n) * xs[1] + iy) * xs[2] + ix) * C + ch]); };
                                // Only in-image taps are counted, so the average divides by those:
                                // a 3x3 SAME window at a corner with one padding row and column
                                // before sees 4 cells.
                                ++cells;
                                if (c.op == "CONV_2D") {
                                    for (int ch = 0; ch < C; ++ch)
                                        acc += in(ch) * w->floats[((size_t(o) * kh + ky) * kw + kx) * C + ch];
                                } else if (c.op == "DEPTHWISE_CONV_2D") {
                                    // Output channel o reads input channel o / (O / C): with C=3
                                    // and O=6, outputs 4 and 5 both read input channel 2.
                                    acc += in(o / (O / C)) * w->floats[(size_t(ky) * kw + kx) * O + o];
                                } else if (c.op == "MAX_POOL_2D") {
                                    acc = std::max(acc, in(o));
                                } else {
                                    acc += in(o);
                                }
                            }
                        if (c.op == "AVERAGE_POOL_2D") acc /= cells;
                        if (b) acc += b->floats[o];
                        r.v.push_back(act(acc, a));
                    }
    } else if (c.op == "FULLY_CONNECTED") {
        const Tensor& w = *T(1);
        const Tensor* b = T(2);
        const int units = w.shape[0], depth = w.shape[1];
        // Every axis but the last counts as batch: an input of [2,3,8] with depth 8 gives 6
        // batches.
        const size_t batches = xs.count() / depth;
        // keep=1 keeps the input's rank and replaces its last dimension with units; otherwise the
        // result is [batches, units].
        if (c.params.at("keep") == "1") {
            r.shape.assign(xs.dims, xs.dims + xs.rank);
            r.shape.back() = units;
        } else {
            r.shape = {int(batches), units};
        }
        for (size_t bt = 0; bt < batches; ++bt)
            for (int u = 0; u < units; ++u) {
                double acc = b ? b->floats[u] : 0.0;
                for (int d = 0; d < depth; ++d) acc += double(x.floats[bt * depth + d]) * w.floats[size_t(u) * depth + d];
                r.v.push_back(act(acc, a));
            }
    } else if (c.op == "ADD" || c.op == "MUL") {
        const Tensor& y = *T(1);
        // Shapes are aligned at their last axis and padded with 1 in front; each result dimension
        // is the larger of the two.
        const int rank = std::max(xs.rank, y.shape.rank);
        std::vector<int> dx(rank, 1), dy(rank, 1);
        for (int i = 0; i < xs.rank; ++i) dx[rank - xs.rank + i] = xs[i];
        for (int i = 0; i < y.shape.rank; ++i) dy[rank - y.shape.rank + i] = y.shape[i];
        for (int i = 0; i < rank; ++i) r.shape.push_back(std::max(dx[i], dy[i]));
        size_t total = 1;
        for (int d : r.shape) total *= d;
        for (size_t i = 0; i < total; ++i) {
            // Walks the axes from last to first: k is the output coordinate on axis d, a size-1
            // operand axis adds 0, and mx, my are the operands' strides. With x [2,3] and y [3],
            // i=4 gives ix = 1 + 1*3 = 4 and iy = 1.
            size_t rem = i, ix = 0, iy = 0, mx = 1, my = 1;
            for (int d = rank - 1; d >= 0; --d) {
                const size_t k = rem % r.shape[d];
                rem /= r.shape[d];
                ix += (dx[d] == 1 ? 0 : k) * mx;
                iy += (dy[d] == 1 ? 0 : k) * my;
                mx *= dx[d];
                my *= dy[d];
            }
            const double va = x.floats[ix], vb = y.floats[iy];
            r.v.push_back(act(c.op == "ADD" ? va + vb : va * vb, a));
        }
    } else if (c.op == "MEAN") {
        std::vector<bool> red(xs.rank, false);
        // A negative axis counts from the end: -1 on rank 4 marks axis 3.
        for (int ax : ints(c.params.at("axes"))) red[ax < 0 ? ax + xs.rank : ax] = true;
        const bool keep = c.params.at("keep") == "1";
        for (int i = 0; i < xs.rank; ++i)
            if (!red[i]) r.shape.push_back(xs[i]);
            else if (keep) r.shape.push_back(1);
        // Each key is an element's coordinates on the kept axes; the map accumulates that group's
        // sum and element count.
        std::map<std::vector<int>, std::pair<double, int>> sums;
        for (size_t i = 0; i < xs.count(); ++i) {
            std::vector<int> key;
            size_t rem = i;
            std::vector<int> idx(xs.rank);
            for (int d = xs.rank - 1; d >= 0; --d) {
                idx[d] = int(rem % xs[d]);
                rem /= xs[d];
            }
            for (int d = 0; d < xs.rank; ++d)
                if (!red[d]) key.push_back(idx[d]);
            sums[key].first += x.floats[i];
            sums[key].second++;
        }
        for (auto& kv : sums) r.v.push_back(kv.second.first / kv.second.second);  // keys in row-major order
    } else if (c.op == "RESHAPE") {
        // The one -1 dimension is the element count divided by the other dimensions: [2,-1] on 24
        // elements gives [2,12]. The values keep their order.
        r.shape = ints(c.params.at("shape"));
        size_t known = 1;
        for (int d : r.shape)
            if (d > 0) known *= d;
        for (int& d : r.shape)
            if (d == -1) d = int(xs.count() / known);
        r.v.assign(x.floats.begin(), x.floats.end());
    } else if (c.op == "LOGISTIC") {
        r.shape.assign(xs.dims, xs.dims + xs.rank);
        for (float v : x.floats) r.v.push_back(1.0 / (1.0 + std::exp(-double(v))));
    } else if (c.op == "SOFTMAX") {
        r.shape.assign(xs.dims, xs.dims + xs.rank);
        const double beta = std::stod(c.params.at("beta"));
        const int depth = xs[xs.rank - 1];
        for (size_t row = 0; row < xs.count() / depth; ++row) {
            double sum = 0;
            for (int i = 0; i < depth; ++i) sum += std::exp(beta * x.floats[row * depth + i]);
            for (int i = 0; i < depth; ++i) r.v.push_back(std::exp(beta * x.floats[row * depth + i]) / sum);
        }
    }
    return r;
}

// Draws each input tensor's values uniformly from [-3, 3]; the same seed gives two interpreters of
// one model identical inputs.
void fill_inputs(Interpreter& it, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-3.f, 3.f);
    for (int i : it.inputs())
        for (float& v : it.tensor(i)->floats) v = u(gen);
}

}  // namespace

TEST(TFLiteOps, GoldenCasesMatchTheDoublePrecisionReference) {
    const std::vector<Case> cases = read_cases();
    ASSERT_GE(cases.size(), 20u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = read_bytes(tflite_test_model("golden/" + c.name + ".tflite"));
        std::string error;
        auto plain = Interpreter::build(bytes.data(), bytes.size(), Kernels::Reference, error);
        ASSERT_TRUE(plain) << error;
        auto fast = Interpreter::build(bytes.data(), bytes.size(), Kernels::Fast, error);
        ASSERT_TRUE(fast) << error;
        fill_inputs(*plain, 7);
        fill_inputs(*fast, 7);
        plain->invoke();
        fast->invoke();

        // The reference reads the plain interpreter's graph after invoke, so it sees the very
        // inputs both interpreters ran on.
        const Ref ref = reference(c, plain->graph());
        const Tensor& out = *plain->tensor(plain->outputs()[0]);
        const Tensor& outFast = *fast->tensor(fast->outputs()[0]);
        // Shapes must match exactly before values are compared, so an element index below means
        // the same position on both sides.
        ASSERT_EQ(std::vector<int>(out.shape.dims, out.shape.dims + out.shape.rank), ref.shape);
        ASSERT_EQ(out.floats.size(), ref.v.size());
        // scale is the larger of 1 and the largest reference magnitude, so the tolerance is
        // absolute for small outputs and relative for large ones: a largest value of 40 allows
        // 8e-4 against the reference.
        double scale = 1.0;
        for (double v : ref.v) scale = std::max(scale, std::fabs(v));
        for (size_t i = 0; i < ref.v.size(); ++i) {
            ASSERT_NEAR(out.floats[i], ref.v[i], 2e-5 * scale) << "element " << i;
            // The fast kernels equal the plain ones within 1e-5 relative.
            ASSERT_NEAR(outFast.floats[i], out.floats[i], 1e-5 * scale) << "element " << i;
        }
        // Average pooling is left out because its inputs lie in [-3, 3], so its average cannot
        // reach 6; the exact 6.f appears only when clipping happens.
        if (c.params.count("act") && c.params.at("act") == "RELU6" && c.op != "AVERAGE_POOL_2D") {
            // The cases are scaled so that the clipping is exercised.
            EXPECT_TRUE(std::count(out.floats.begin(), out.floats.end(), 6.f) > 0);
        }
    }
}

TEST(TFLiteOps, PaddingRule) {
    // SAME: 224 -> 112 with stride 2 and a 3-tap window: one missing cell,
    // none of it before; 7 -> 4 with a 3-tap window: two missing, one before.
    EXPECT_EQ(window_output_size(Padding::Same, 224, 3, 2, 1), 112);
    EXPECT_EQ(window_padding(112, 224, 3, 2, 1), 0);
    EXPECT_EQ(window_output_size(Padding::Same, 7, 3, 2, 1), 4);
    EXPECT_EQ(window_padding(4, 7, 3, 2, 1), 1);
    // VALID with 11, a 3-tap window and stride 2: (11 - 3) / 2 + 1 = 5.
    EXPECT_EQ(window_output_size(Padding::Valid, 11, 3, 2, 1), 5);
    // A 3-tap window does not fit in 2 cells, so VALID keeps no positions.
    EXPECT_EQ(window_output_size(Padding::Valid, 2, 3, 1, 1), 0);
    // Dilation 2 spreads 3 taps over 5 cells; SAME at stride 1 keeps 10, need = 9 + 5 - 10 = 4,
    // two before.
    EXPECT_EQ(window_output_size(Padding::Same, 10, 3, 1, 2), 10);
    EXPECT_EQ(window_padding(10, 10, 3, 1, 2), 2);
}
