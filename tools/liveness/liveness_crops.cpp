// Training helper: cuts liveness crops with the library's own crop.
//
// Reads lines from standard input:
//   IMAGE OUT                 finds the face with the detection pass (the
//                             highest-scoring box), places the eyes where
//                             the detector's face box puts them, and crops
//   IMAGE OUT LX LY RX RY     crops with the given eye centres
// and writes OUT as 224 x 224 x 3 bytes (R, G, B, rows from the top). Prints
// one line per input: "ok LX LY RX RY" or "none".
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "attributes/liveness_crop.h"
#include "detection/detect_pass.h"
#include "detection/layers_holder.h"
#include "frame/image_table.h"
#include "zeva.h"

namespace {

bool find_eyes(ZEVA_ImageHandle image, const layers_holder& model, int eyes[4]) {
    ippiImgStruct* slot = zeva::FindImage(image);
    if (!slot || !slot->image) return false;
    const std::vector<FaceRect> faces = detectFace(slot->image, *model.layers, model.boxes, 384);
    if (faces.empty()) return false;
    const FaceRect* best = &faces[0];
    for (const FaceRect& f : faces)
        if (f.score > best->score) best = &f;
    const float w = best->x2 - best->x1;
    const float cx = 0.5f * (best->x1 + best->x2), cy = 0.5f * (best->y1 + best->y2);
    // Where the mean face shape puts the eye centres in a detector box.
    eyes[0] = int(cx - 0.195f * w);
    eyes[1] = int(cy - 0.071f * w);
    eyes[2] = int(cx + 0.181f * w);
    eyes[3] = int(cy - 0.071f * w);
    return true;
}

}  // namespace

int main() {
    if (ZEVA_Initialize() != ZEVA_SUCCESS) return 1;
    const layers_holder model = layers_holder::builtin();
    std::string line;
    std::vector<unsigned char> pixels(224 * 224 * 3);
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string path, out;
        int eyes[4];
        in >> path >> out;
        const bool given = bool(in >> eyes[0] >> eyes[1] >> eyes[2] >> eyes[3]);
        ZEVA_ImageHandle image = 0;
        bool ok = ZEVA_LoadImageFromFile(&image, path.c_str()) == ZEVA_SUCCESS;
        if (ok && !given) ok = find_eyes(image, model, eyes);
        if (ok) {
            ZEVA_Features f = {};
            for (int p : {23, 24, 27, 37, 38}) f[p] = {eyes[0], eyes[1]};
            for (int p : {25, 26, 31, 41, 42}) f[p] = {eyes[2], eyes[3]};
            ZEVA_ImageHandle crop = 0;
            ok = zeva::make_liveness_crop(image, f, crop) == ZEVA_SUCCESS;
            if (ok) {
                int w = 0, h = 0;
                ZEVA_GetImageWidth(crop, &w);
                ZEVA_GetImageHeight(crop, &h);
                ok = w == 224 && h == 224 && ZEVA_SaveImageToBuffer(crop, pixels.data(), ZEVA_LAYOUT_RGB24) == ZEVA_SUCCESS;
                ZEVA_FreeImage(crop);
            }
            if (ok) {
                if (std::FILE* f = std::fopen(out.c_str(), "wb")) {
                    ok = std::fwrite(pixels.data(), 1, pixels.size(), f) == pixels.size();
                    std::fclose(f);
                } else {
                    ok = false;
                }
            }
        }
        if (image) ZEVA_FreeImage(image);
        if (ok) std::printf("ok %d %d %d %d\n", eyes[0], eyes[1], eyes[2], eyes[3]);
        else std::printf("none\n");
        std::fflush(stdout);
    }
    ZEVA_Finalize();
    return 0;
}
