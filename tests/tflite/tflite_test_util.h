// Shared helpers of the runner's tests: the builder's test models.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::string tflite_test_model(const std::string& name) { return std::string(ZEVA_TFLITE_TEST_MODELS) + "/" + name; }

inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
