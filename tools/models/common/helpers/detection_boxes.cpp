// zeva_detection_boxes: the boxes of the library's detection pass for many
// pictures and working sizes in one run, for the detector evaluations in
// tools/models/detector.
//
//   zeva_detection_boxes [--model FILE] [--sizes 512,768,1024] [--threads N] LIST
//
// LIST holds one picture path a line. Pictures are loaded as every command
// loads them (EXIF orientation applied). --model runs a detection model file
// instead of the built-in model. For every picture and working size the
// tool prints
//
//   picture INDEX SIZE WIDTH HEIGHT BOXES PATH      (BOXES = -1: not readable)
//   box X1 Y1 X2 Y2 SCORE                           (one line a box)
//
// with every box of the pass above the network's floor, in picture pixels.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "detection/detect_pass.h"
#include "detection/layers_holder.h"
#include "frame/image_table.h"
#include "zeva.h"

namespace {

bool parse_sizes(const std::string& text, std::vector<int>& sizes) {
    sizes.clear();
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        char* end = nullptr;
        const long v = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || v < 64 || v > 1024) return false;
        sizes.push_back(int(v) & ~31);  // a multiple of 32, as the detector uses
    }
    return !sizes.empty();
}

int usage() {
    std::fprintf(stderr, "usage: zeva_detection_boxes [--model FILE] [--sizes 512,768,1024] [--threads N] LIST\n");
    return 2;
}

void print_picture(int index, const std::string& path, TIppiImage& img, const layers_holder& model,
                   const std::vector<int>& sizes) {
    for (int size : sizes) {
        const std::vector<FaceRect> boxes = detect_at_working_size(img, *model.layers, model.boxes, size);
        std::printf("picture %d %d %d %d %d %s\n", index, size, img.width, img.height, int(boxes.size()),
                    path.c_str());
        for (const FaceRect& r : boxes)
            std::printf("box %.3f %.3f %.3f %.3f %.6f\n", double(r.x1), double(r.y1), double(r.x2), double(r.y2),
                        double(r.score));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string list, modelPath;
    std::vector<int> sizes = {512, 768, 1024};
    int threads = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--model" && i + 1 < argc) {
            modelPath = argv[++i];
        } else if (a == "--sizes" && i + 1 < argc) {
            if (!parse_sizes(argv[++i], sizes)) return usage();
        } else if (a == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (list.empty() && a.rfind("--", 0) != 0) {
            list = a;
        } else {
            return usage();
        }
    }
    std::ifstream in(list);
    if (list.empty() || !in) {
        std::fprintf(stderr, "zeva_detection_boxes: cannot read the picture list '%s'\n", list.c_str());
        return 2;
    }
    if (ZEVA_Initialize() != ZEVA_SUCCESS) {
        std::fprintf(stderr, "zeva_detection_boxes: the library does not initialise\n");
        return 1;
    }
    if (threads > 0) ZEVA_SetNumThreads(unsigned(threads));
    layers_holder model = layers_holder::copy_default();
    if (!modelPath.empty()) {
        const int status = LoadWeightsFromFile(modelPath.c_str(), model);
        if (status != ZEVA_SUCCESS) {
            std::fprintf(stderr, "zeva_detection_boxes: %s: model file not usable (status %d)\n", modelPath.c_str(),
                         status);
            ZEVA_Finalize();
            return 1;
        }
    }
    std::string path;
    int index = -1, failed = 0;
    while (std::getline(in, path)) {
        if (path.empty()) continue;
        ++index;
        ZEVA_ImageHandle handle = 0;
        int status = ZEVA_LoadImageFromFile(&handle, path.c_str());
        ippiImgStruct* slot = status == ZEVA_SUCCESS ? zeva::FindImage(handle) : nullptr;
        if (!slot) {
            for (int size : sizes) std::printf("picture %d %d 0 0 -1 %s\n", index, size, path.c_str());
            ++failed;
        } else {
            print_picture(index, path, *slot->image, model, sizes);
        }
        if (status == ZEVA_SUCCESS) ZEVA_FreeImage(handle);
        std::fflush(stdout);
    }
    ZEVA_Finalize();
    if (failed) std::fprintf(stderr, "zeva_detection_boxes: %d pictures could not be read\n", failed);
    return 0;
}
