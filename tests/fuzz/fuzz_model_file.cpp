// libFuzzer target: the detection model-file reader on arbitrary bytes, from
// memory and through a file (LoadWeightsFromFile with its cache).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "detection/layers_holder.h"
#include "frame/unit_hooks.h"
#include "zeva.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DetectionModel model;
    if (ReadDetectionModelFromMemory(data, size, model) == ZEVA_SUCCESS) clear_weights(model);

    static const std::string path = "/tmp/zeva-fuzz-model-" + std::to_string(getpid());
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
        layers_holder holder = layers_holder::builtin();
        const int status = LoadWeightsFromFile(path.c_str(), holder);
        if (status != ZEVA_SUCCESS && holder.layers != &default_layers) __builtin_trap();
        // Keep the cache small: drop whatever was accepted.
        FinalizeFaceDetectionCNN();
    }
    return 0;
}
