// zeva_landmark_search: the library's feature point search on given faces,
// for the landmark tools (consistency check of an exported model, scoring).
//
//   zeva_landmark_search [--trees FILE --weights FILE] JOBS
//
// JOBS holds one face a line: "GREY.pgm CENTERX CENTERY WIDTH ROTATION STAGES"
// (a binary PGM as zeva_landmark_faces writes it, the face position, the
// rotation in degrees and the stage count the search gets). For each line
// the tool prints the 70 fitted points as 140 numbers x0 y0 x1 y1 ...
// With --trees and --weights the search runs a model built from those two
// files by the library's own builder; otherwise the built-in model.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "features/feature_model.h"
#include "features/feature_search.h"
#include "image/ippi_image.h"
#include "zeva.h"

namespace {

bool read_file(const std::string& path, std::vector<unsigned char>& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

// A binary PGM with a maxval of 255 into a grey image (rows from the top).
bool read_pgm(const std::string& path, TIppiImage& grey) {
    std::vector<unsigned char> bytes;
    if (!read_file(path, bytes)) return false;
    size_t pos = 0;
    std::vector<long> fields;
    while (fields.size() < 4 && pos < bytes.size()) {
        while (pos < bytes.size() && std::isspace(bytes[pos])) ++pos;
        size_t start = pos;
        while (pos < bytes.size() && !std::isspace(bytes[pos])) ++pos;
        const std::string tok(bytes.begin() + long(start), bytes.begin() + long(pos));
        fields.push_back(fields.empty() ? (tok == "P5" ? 0 : -1) : std::atol(tok.c_str()));
    }
    ++pos;  // the one whitespace byte before the pixels
    if (fields.size() != 4 || fields[0] != 0 || fields[3] != 255 || fields[1] <= 0 || fields[2] <= 0) return false;
    const long w = fields[1], h = fields[2];
    if (pos > bytes.size() || bytes.size() - pos < size_t(w * h)) return false;
    if (!grey.AllocNew(int(w), int(h))) return false;
    for (long y = 0; y < h; ++y) std::memcpy(grey.PictureRow(int(y)), &bytes[pos + size_t(y * w)], size_t(w));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string treesPath, weightsPath, jobs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--trees" && i + 1 < argc) {
            treesPath = argv[++i];
        } else if (a == "--weights" && i + 1 < argc) {
            weightsPath = argv[++i];
        } else if (jobs.empty() && a.rfind("--", 0) != 0) {
            jobs = a;
        } else {
            std::fprintf(stderr, "usage: zeva_landmark_search [--trees FILE --weights FILE] JOBS\n");
            return 2;
        }
    }
    std::ifstream in(jobs);
    if (jobs.empty() || !in || treesPath.empty() != weightsPath.empty()) {
        std::fprintf(stderr, "zeva_landmark_search: give a job list (and both table files or neither)\n");
        return 2;
    }
    if (ZEVA_Initialize() != ZEVA_SUCCESS) {
        std::fprintf(stderr, "zeva_landmark_search: the library does not initialise\n");
        return 1;
    }
    WheightsAndTransform model;
    NodePool pool;
    ZEVA_FeaturesI mean{};
    const std::vector<TPointf> meanPoints = GetMeanShape();
    for (int i = 0; i < kFeaturePointCount; ++i) mean[i] = meanPoints[size_t(i)];
    const bool ownModel = !treesPath.empty();
    if (ownModel) {
        std::vector<unsigned char> treeBytes, weightBytes;
        std::vector<TreeInfo> records;
        std::string error;
        if (!read_file(treesPath, treeBytes) || !read_file(weightsPath, weightBytes) ||
            !DecodeTreeTable(treeBytes.data(), treeBytes.size(), records) ||
            !BuildStages(records.data(), records.size(), reinterpret_cast<const int8_t*>(weightBytes.data()),
                         weightBytes.size(), pool, model.stages, &error)) {
            std::fprintf(stderr, "zeva_landmark_search: the tables do not build a model: %s\n", error.c_str());
            ZEVA_Finalize();
            return 1;
        }
        model.transform = GetGridTransform();
    }
    std::string line, lastPath;
    TIppiImage grey(TIM_GRAY_8U);
    int rc = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string path;
        TFacePosition pos{};
        int stages = -1;
        if (!(fields >> path >> pos.centerX >> pos.centerY >> pos.width >> pos.rotation >> stages)) continue;
        if (path != lastPath) {
            if (!read_pgm(path, grey)) {
                std::fprintf(stderr, "zeva_landmark_search: cannot read %s\n", path.c_str());
                rc = 1;
                break;
            }
            lastPath = path;
        }
        ZEVA_FeaturesI shape{};
        FacialFeatureDetector detector;
        const int status = ownModel ? detector.find(&grey, pos, shape, stages, model, mean)
                                    : detector.find(&grey, pos, shape, stages);
        if (status != ZEVA_SUCCESS) {
            std::fprintf(stderr, "zeva_landmark_search: the search refuses %s\n", path.c_str());
            rc = 1;
            break;
        }
        for (int i = 0; i < kFeaturePointCount; ++i)
            std::printf(i ? " %.9g %.9g" : "%.9g %.9g", double(shape[i].x), double(shape[i].y));
        std::printf("\n");
    }
    ZEVA_Finalize();
    return rc;
}
