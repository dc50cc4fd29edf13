// Training-data helper of the recognition network (zeva_recognition_data):
// the library's own face boxes and 96 x 96 template crops, so that training
// sees exactly what the library computes at run time.
//
//   zeva_recognition_data detect LIST OUT
//       LIST: one picture path a line. OUT: "path score x1 y1 x2 y2" of the
//       best face (picture pixels), or "path none".
//   zeva_recognition_data crop LIST OUT.u8
//       LIST: "path n x0 y0 ... x(n-1) y(n-1)" with n = 2 (eye centres) or
//       70 points. OUT.u8: one 96 x 96 crop a line (rows from the top),
//       zeros where a crop failed.
//   zeva_recognition_data features BOXES OUT.u8
//       BOXES: the output of `detect`. Fits the 70 feature points in each
//       box with the library's feature search and crops as the template
//       functions do. OUT.u8 as for `crop`; OUT.u8.points: the points.
//   zeva_recognition_data descriptors CROPS.u8 OUT.f32 [WEIGHTS.bin]
//       The library's network on each crop: 257 little-endian floats a
//       crop, the length before scaling then the 256 values. WEIGHTS: an
//       exported weight file to run instead of the built-in one (for
//       evaluating a training run without rebuilding the library).
//   zeva_recognition_data fc1-inputs CROPS.u8 OUT.f32 [WEIGHTS.bin]
//       The 4,608 values the network's fully connected layer reads, for
//       each crop (little-endian floats, in the layer's weight order): for
//       refitting that layer on cached inputs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "detection/detect_pass.h"
#include "detection/layers_holder.h"
#include "features/feature_dispatch.h"
#include "recognition/face_crop.h"
#include "recognition/recognition_network.h"
#include "recognition/recognition_weights.h"
#include "zeva.h"

namespace {

bool load_rgb(const std::string& path, TIppiImage& img) {
    img.FreeImage();
    img.mode = TIM_RGB_8U;
    void* p = const_cast<char*>(path.c_str());
    const size_t dot = path.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : path.substr(dot);
    const int rc = ext == ".png" || ext == ".PNG" ? img.LoadFromPngFile(p, 0) : img.LoadFromJpegFile(p, 0);
    return rc == 0 && img.HasPixels();
}

int detect(const char* listPath, const char* outPath) {
    std::ifstream list(listPath);
    std::ofstream out(outPath);
    if (!list || !out) return 1;
    layers_holder model = layers_holder::copy_default();
    std::string path;
    TIppiImage img(TIM_RGB_8U);
    int n = 0, found = 0;
    while (std::getline(list, path)) {
        if (path.empty()) continue;
        ++n;
        if (!load_rgb(path, img)) {
            out << path << " none\n";
            continue;
        }
        // Small face crops: enlarge so the face is well inside the
        // detector's range of box sizes.
        const int longer = std::max(img.width, img.height);
        const int working = std::min(1024, std::max(128, (2 * longer + 31) / 32 * 32));
        std::vector<FaceRect> faces = detect_at_working_size(img, *model.layers, model.boxes, working);
        const FaceRect* best = nullptr;
        for (const FaceRect& r : faces)
            if (!best || r.score > best->score) best = &r;
        if (!best) {
            out << path << " none\n";
            continue;
        }
        ++found;
        out << path << ' ' << best->score << ' ' << best->x1 << ' ' << best->y1 << ' ' << best->x2 << ' ' << best->y2
            << '\n';
    }
    std::fprintf(stderr, "detect: %d pictures, %d with a face\n", n, found);
    return 0;
}

// What crop and features share: the grey picture of the row's path (kept
// while rows name the same picture) and one 96 x 96 record a row, zeros
// where a crop failed.
struct CropRows {
    TIppiImage img{TIM_RGB_8U}, grey{TIM_GRAY_8U}, cropped{TIM_GRAY_8U};
    std::string lastPath;
    std::vector<unsigned char> buf = std::vector<unsigned char>(kFaceCropSide * kFaceCropSide);
    int n = 0, failed = 0;

    bool load(const std::string& path) {
        if (path == lastPath) return true;
        const bool ok = load_rgb(path, img);
        if (ok) grey.CopyFrom(img);
        lastPath = ok ? path : std::string();
        return ok;
    }

    // Crops at pts when ok is still true, and writes the row's record.
    void write(bool ok, const ZEVA_Features& pts, int count, FILE* out) {
        std::fill(buf.begin(), buf.end(), 0);
        if (ok) ok = CropFaceForTemplate(grey, pts, count, cropped) == 0 && cropped.width == kFaceCropSide &&
                     cropped.height == kFaceCropSide;
        if (ok) {
            for (int y = 0; y < kFaceCropSide; ++y)
                std::memcpy(&buf[size_t(y) * kFaceCropSide], cropped.PictureRow(y), kFaceCropSide);
        } else {
            ++failed;
        }
        std::fwrite(buf.data(), 1, buf.size(), out);
        ++n;
    }
};

int crop(const char* listPath, const char* outPath) {
    std::ifstream list(listPath);
    FILE* out = std::fopen(outPath, "wb");
    if (!list || !out) return 1;
    std::string line, path;
    CropRows rows;
    while (std::getline(list, line)) {
        if (line.empty()) continue;
        std::istringstream in(line);
        int count = 0;
        in >> path >> count;
        ZEVA_Features pts;
        std::memset(pts, 0, sizeof pts);
        for (int i = 0; i < count && i < ZEVA_FEATURE_POINT_COUNT; ++i) {
            double x = 0, y = 0;
            in >> x >> y;
            pts[i].x = int(x);  // truncation toward zero, as the library converts points
            pts[i].y = int(y);
        }
        rows.write(rows.load(path), pts, count, out);
    }
    std::fclose(out);
    std::fprintf(stderr, "crop: %d crops, %d failed\n", rows.n, rows.failed);
    return 0;
}

int features(const char* boxesPath, const char* outPath) {
    std::ifstream boxes(boxesPath);
    FILE* out = std::fopen(outPath, "wb");
    std::ofstream pointsOut(std::string(outPath) + ".points");
    if (!boxes || !out || !pointsOut) return 1;
    std::string line, path;
    CropRows rows;
    while (std::getline(boxes, line)) {
        if (line.empty()) continue;
        std::istringstream in(line);
        std::string score;
        float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        in >> path >> score;
        if (score == "none") continue;  // rows follow the faces found, as the teacher's do
        in >> x1 >> y1 >> x2 >> y2;
        bool ok = rows.load(path);
        ZEVA_Features pts;
        std::memset(pts, 0, sizeof pts);
        if (ok) {
            TFacePosition pos{};
            pos.centerX = int((x1 + x2) * 0.5f);
            pos.centerY = int((y1 + y2) * 0.5f);
            pos.width = int(x2 - x1);
            ok = DetectFacialFeaturesInRegion(&rows.grey, &pos, &pts, nullptr, 0) == ZEVA_SUCCESS;
        }
        rows.write(ok, pts, ZEVA_FEATURE_POINT_COUNT, out);
        pointsOut << path;
        for (const TPoint& p : pts) pointsOut << ' ' << p.x << ' ' << p.y;
        pointsOut << '\n';
    }
    std::fclose(out);
    std::fprintf(stderr, "features: %d crops, %d failed\n", rows.n, rows.failed);
    return 0;
}

// The layers of an exported weight file, shaped as the built-in table.
struct LoadedLayers {
    std::vector<float> blob;
    CNN_Weights records[kRecognitionLayerCount];
};

bool load_layers(const char* path, LoadedLayers& out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    out.blob.assign(kRecognitionWeightFloats + 1, 0.0f);
    const size_t got = std::fread(out.blob.data(), sizeof(float), out.blob.size(), f);
    std::fclose(f);
    if (got != kRecognitionWeightFloats) return false;  // also refuses a longer file
    size_t pos = 0;
    for (int i = 0; i < kRecognitionLayerCount; ++i) {
        CNN_Weights& r = out.records[i];
        r = Recognition_CNN_Weights[i];
        r.weights = &out.blob[pos];
        pos += size_t(r.kw) * r.kh * r.depth_in * r.count_out;
        r.bias = &out.blob[pos];
        pos += size_t(r.count_out);
    }
    return pos == kRecognitionWeightFloats;
}

// The layer table of a weight file, or the built-in one; null when neither is there.
const CNN_Weights* layer_table(const char* weightsPath, LoadedLayers& loaded) {
    if (weightsPath) {
        if (!load_layers(weightsPath, loaded)) {
            std::fprintf(stderr, "%s is not a weight file of %zu floats\n", weightsPath, kRecognitionWeightFloats);
            return nullptr;
        }
        return loaded.records;
    }
    if (!recognition_weights_available()) {
        std::fprintf(stderr, "no built-in recognition weights\n");
        return nullptr;
    }
    return Recognition_CNN_Weights;
}

// Runs `row` on every 96 x 96 crop of a raw crop file with the given (or
// built-in) weights and writes the floats it returns, crop after crop.
template <typename RowOfCrop>
int for_each_crop(const char* what, const char* cropsPath, const char* outPath, const char* weightsPath,
                  RowOfCrop row) {
    LoadedLayers loaded;
    const CNN_Weights* table = layer_table(weightsPath, loaded);
    if (!table) return 1;
    const RecognitionLayers layers{table[0], table[1], table[2], table[3], table[4],
                                   table[5], table[6], table[7], table[8], table[9]};
    FILE* in = std::fopen(cropsPath, "rb");
    FILE* out = std::fopen(outPath, "wb");
    if (!in || !out) {
        if (in) std::fclose(in);
        if (out) std::fclose(out);
        return 1;
    }
    ImageBuff<unsigned char, 1> crop(kFaceCropSide, kFaceCropSide);
    int n = 0;
    while (std::fread(crop.pixels.data(), 1, crop.pixels.size(), in) == crop.pixels.size()) {
        const std::vector<float> r = row(crop, layers);
        std::fwrite(r.data(), sizeof(float), r.size(), out);
        ++n;
    }
    std::fclose(in);
    std::fclose(out);
    std::fprintf(stderr, "%s: %d crops\n", what, n);
    return 0;
}

// fc1's input: the pooled maps of the plain pass.
int fc1_inputs(const char* cropsPath, const char* outPath, const char* weightsPath) {
    return for_each_crop("fc1-inputs", cropsPath, outPath, weightsPath,
                         [](const ImageBuff<unsigned char, 1>& crop, const RecognitionLayers& layers) {
                             const Tensor3 t = recognitionConvolutions(normalizeImageBuf(crop), layers);
                             return std::vector<float>(t.data.begin(), t.data.end());
                         });
}

// The norm, then the 256 descriptor values.
int descriptors(const char* cropsPath, const char* outPath, const char* weightsPath) {
    return for_each_crop("descriptors", cropsPath, outPath, weightsPath,
                         [](const ImageBuff<unsigned char, 1>& crop, const RecognitionLayers& layers) {
                             float norm = 0.0f;
                             const std::vector<float> d = recognitionForward(crop, layers, norm);
                             std::vector<float> row(kDescriptorLength + 1);
                             row[0] = norm;
                             std::copy(d.begin(), d.end(), row.begin() + 1);
                             return row;
                         });
}

}  // namespace

int main(int argc, char** argv) {
    const bool withWeights =
        argc == 5 && (std::strcmp(argv[1], "descriptors") == 0 || std::strcmp(argv[1], "fc1-inputs") == 0);
    if (argc != 4 && !withWeights) {
        std::fprintf(stderr, "usage: recognition_data detect|crop|features LIST OUT\n"
                             "       recognition_data descriptors|fc1-inputs CROPS OUT [WEIGHTS]\n");
        return 2;
    }
    if (ZEVA_Initialize() != ZEVA_SUCCESS) return 1;
    if (const char* t = std::getenv("ZEVA_THREADS")) ZEVA_SetNumThreads(unsigned(std::atoi(t)));
    int rc = 2;
    try {
        if (std::strcmp(argv[1], "detect") == 0) rc = detect(argv[2], argv[3]);
        else if (std::strcmp(argv[1], "crop") == 0) rc = crop(argv[2], argv[3]);
        else if (std::strcmp(argv[1], "features") == 0) rc = features(argv[2], argv[3]);
        else if (std::strcmp(argv[1], "descriptors") == 0) rc = descriptors(argv[2], argv[3], withWeights ? argv[4] : nullptr);
        else if (std::strcmp(argv[1], "fc1-inputs") == 0) rc = fc1_inputs(argv[2], argv[3], withWeights ? argv[4] : nullptr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "recognition_data: %s\n", e.what());
        rc = 1;
    }
    ZEVA_Finalize();
    return rc;
}
