// The reader's checks: every refusal case the builder writes is refused
// before anything is built, damaged buffers are refused, and the opcode
// fields are read as the larger of the two.
#include <gtest/gtest.h>

#include <dirent.h>

#include <random>

#include "tflite/interpreter.h"
#include "tflite_test_util.h"

using namespace zeva::tfl;

namespace {

std::vector<std::string> refusal_cases() {
    std::vector<std::string> names;
    if (DIR* d = opendir(tflite_test_model("refuse").c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 7 && n.substr(n.size() - 7) == ".tflite") names.push_back(n.substr(0, n.size() - 7));
        }
        closedir(d);
    }
    return names;
}

bool builds(const std::vector<uint8_t>& bytes, std::string* why = nullptr) {
    std::string error;
    auto it = Interpreter::build(bytes.data(), bytes.size(), Kernels::Reference, error);
    if (why) *why = error;
    return bool(it);
}

}  // namespace

TEST(TFLiteReader, RefusesEveryRefusalCase) {
    const auto names = refusal_cases();
    ASSERT_GE(names.size(), 20u);
    for (const std::string& name : names) {
        if (name.rfind("liveness_", 0) == 0) continue;  // valid for the runner, wrong for liveness
        SCOPED_TRACE(name);
        std::string why;
        EXPECT_FALSE(builds(read_bytes(tflite_test_model("refuse/" + name + ".tflite")), &why));
        EXPECT_FALSE(why.empty());
    }
}

TEST(TFLiteReader, LivenessShapedModelsBuild) {
    for (const char* name : {"liveness_small.tflite", "refuse/liveness_wrong_input.tflite",
                             "refuse/liveness_three_outputs.tflite", "probe_top_left_red.tflite"}) {
        SCOPED_TRACE(name);
        std::string why;
        EXPECT_TRUE(builds(read_bytes(tflite_test_model(name)), &why)) << why;
    }
}

TEST(TFLiteReader, RefusesDamagedBuffers) {
    const std::vector<uint8_t> good = read_bytes(tflite_test_model("liveness_small.tflite"));
    ASSERT_TRUE(builds(good));
    EXPECT_FALSE(builds({}));
    EXPECT_FALSE(builds(std::vector<uint8_t>(good.begin(), good.begin() + 7)));
    // Every truncation is refused, never read past.
    for (size_t n = 0; n < good.size(); n += 13)
        EXPECT_FALSE(builds(std::vector<uint8_t>(good.begin(), good.begin() + n))) << n;
    // Another file identifier.
    std::vector<uint8_t> wrongId = good;
    wrongId[4] = 'X';
    EXPECT_FALSE(builds(wrongId));
    // Single-byte damage anywhere: refused or built, never a crash (the
    // sanitizer build checks the reads).
    std::mt19937 gen(3);
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> bad = good;
        bad[gen() % bad.size()] ^= uint8_t(1 + gen() % 255);
        std::string error;
        auto it = Interpreter::build(bad.data(), bad.size(), Kernels::Fast, error);
        if (it) it->invoke();
    }
}

TEST(TFLiteReader, OperatorCodeIsTheLargerField) {
    // The builder writes both fields; LOGISTIC (14) sits in both here, and a
    // model whose larger field names an operator the runner lacks is refused
    // (refuse/unknown_code_in_builtin_field).
    std::string why;
    EXPECT_TRUE(builds(read_bytes(tflite_test_model("golden/logistic.tflite")), &why)) << why;
    EXPECT_FALSE(builds(read_bytes(tflite_test_model("refuse/unknown_code_in_builtin_field.tflite"))));
}

TEST(TFLiteReader, ShapesAreInferredNotTakenFromTheFile) {
    // The builder declares every output as [1]; the runner infers the real shape.
    std::string error;
    const auto bytes = read_bytes(tflite_test_model("golden/conv_same_s2_odd_nobias.tflite"));
    auto it = Interpreter::build(bytes.data(), bytes.size(), Kernels::Reference, error);
    ASSERT_TRUE(it) << error;
    const Shape& s = it->tensor(it->outputs()[0])->shape;
    ASSERT_EQ(s.rank, 4);
    EXPECT_EQ(s[0], 2);
    EXPECT_EQ(s[1], 5);
    EXPECT_EQ(s[2], 4);
    EXPECT_EQ(s[3], 9);
}
