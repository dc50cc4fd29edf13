// libFuzzer target: the detection model-file reader on arbitrary bytes, from
// memory and through a file (LoadWeightsFromFile with its cache).
#include <cstdint>

#include "detection/layers_holder.h"
#include "frame/unit_hooks.h"
#include "fuzz_input_file.h"
#include "zeva.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DetectionModel model;
    if (ReadDetectionModelFromMemory(data, size, model) == ZEVA_SUCCESS) clear_weights(model);

    static FuzzInputFile file;
    if (file.Write(data, size)) {
        layers_holder holder = layers_holder::builtin();
        const int status = LoadWeightsFromFile(file.Path(), holder);
        if (status != ZEVA_SUCCESS && holder.layers != &default_layers) __builtin_trap();
        // Keep the cache small: drop whatever was accepted.
        FinalizeFaceDetectionCNN();
    }
    return 0;
}
