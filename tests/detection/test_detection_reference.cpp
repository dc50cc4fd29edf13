// The network against an independent run of the same network (OpenCV's DNN
// module on the original ONNX file, see tools/reference/): candidate lists
// written by tools/reference/faceboxes_reference.py into fixtures/.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "detection/detect_pass.h"
#include "detection/layers_holder.h"
#include "shared_data.h"
#include "zeva.h"

namespace {

struct RefCandidate {
    float score, x1, y1, x2, y2;
};

struct Fixture {
    std::string photo;
    int workingSize = 0, side = 0;
    PointT<int> extent{0, 0};
    unsigned long crc = 0;
    std::map<int, RefCandidate> byRow;
};

Fixture read_fixture(const std::string& path) {
    Fixture f;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string tag, key;
        if (line.rfind("# ", 0) == 0) {
            s >> tag >> key;
            if (key == "photo") s >> f.photo;
            if (key == "working_size") s >> f.workingSize;
            if (key == "canvas") s >> f.side;
            if (key == "extent") s >> f.extent.x >> f.extent.y;
            if (key == "canvas_crc32") s >> std::hex >> f.crc;
            continue;
        }
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
        int row;
        RefCandidate c;
        char comma;
        s >> row >> comma >> c.score >> comma >> c.x1 >> comma >> c.y1 >> comma >> c.x2 >> comma >> c.y2;
        f.byRow[row] = c;
    }
    return f;
}

struct Diff {
    double score = 0, corner = 0;
    int compared = 0;
};

// Candidates of both lists must agree; a candidate in one list only must sit
// at the score floor. (The reference pads the canvas with black for the
// first layer, as the library does; see the tool.)
Diff compare(const Fixture& f, const std::vector<FaceRect>& ours, const std::vector<int>& rows, double scoreTol,
             double cornerTol) {
    Diff d;
    std::map<int, FaceRect> mine;
    for (size_t i = 0; i < ours.size(); ++i) mine[rows[i]] = ours[i];
    for (const auto& [row, r] : f.byRow) {
        auto it = mine.find(row);
        if (it == mine.end()) {
            EXPECT_LE(r.score, 0.4 + scoreTol) << f.photo << " prior row " << row << " missing";
            continue;
        }
        const FaceRect& m = it->second;
        const double e = std::max({std::fabs(m.x1 * 1024.0 - r.x1), std::fabs(m.y1 * 1024.0 - r.y1),
                                   std::fabs(m.x2 * 1024.0 - r.x2), std::fabs(m.y2 * 1024.0 - r.y2)});
        d.score = std::max(d.score, std::fabs(double(m.score) - r.score));
        d.corner = std::max(d.corner, e);
        ++d.compared;
        EXPECT_NEAR(m.score, r.score, scoreTol) << f.photo << " prior row " << row;
        EXPECT_LE(e, cornerTol) << f.photo << " prior row " << row;
    }
    for (const auto& [row, m] : mine) {
        if (f.byRow.count(row)) continue;
        EXPECT_LE(m.score, 0.4 + scoreTol) << f.photo << " prior row " << row << " not in the reference";
    }
    return d;
}

class DetectionReference : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { ASSERT_EQ(ZEVA_Initialize(), ZEVA_SUCCESS); }
    void TearDown() override { ZEVA_Finalize(); }
};

TEST_P(DetectionReference, CandidatesMatchOpenCv) {
    const Fixture f = read_fixture(std::string(ZEVA_SOURCE_DIR "/tests/detection/fixtures/") + GetParam());
    ASSERT_GT(f.workingSize, 0);
    ZEVA_SKIP_WITHOUT_SHARED("testdata/" + f.photo);
    const std::string photo = std::string(ZEVA_SHARED_DIR "/testdata/") + f.photo;
    TIppiImage image(TIM_RGB_8U);
    ASSERT_EQ(image.LoadFromJpegFile(const_cast<char*>(photo.c_str()), 0), 0) << photo;
    DetectionCanvas dc;
    ASSERT_TRUE(build_detection_canvas(image, f.workingSize, dc));
    ASSERT_EQ(dc.side, f.side);
    EXPECT_EQ(dc.valid.x, f.extent.x);
    EXPECT_EQ(dc.valid.y, f.extent.y);
    const unsigned long crc = crc32(crc32(0L, Z_NULL, 0), dc.canvas.pixels.data(), uInt(dc.canvas.pixels.size()));
    ASSERT_EQ(crc, f.crc) << "the canvas differs from the reference's";

    // The network of FaceBoxes.onnx as the build converts it (the built-in
    // model as long as no retrained one replaces it).
    const char* converted = ZEVA_BINARY_DIR "/generated/faceboxes_converted.zmodel";
    if (std::FILE* probe = std::fopen(converted, "rb")) {
        std::fclose(probe);
    } else {
        GTEST_SKIP() << "no converted FaceBoxes model at " << converted;
    }
    layers_holder model;
    ASSERT_EQ(LoadWeightsFromFile(converted, model), ZEVA_SUCCESS);
    // The whole canvas as the network's extent: every value is computed as
    // the reference computes it.
    std::vector<int> rows;
    auto ours = runDetectionCNN(dc.canvas, *model.layers, model.boxes, {dc.side, dc.side}, &rows);
    Diff d = compare(f, ours, rows, 1e-3, 0.5);
    std::printf("[ reference ] %s: %d candidates, max |score| %.2e, max corner %.4f canvas px\n", GetParam().c_str(),
                d.compared, d.score, d.corner);

    // With the picture's extent, as a detection pass runs it: no candidate
    // from a cell beyond the extent.
    rows.clear();
    ours = runDetectionCNN(dc.canvas, *model.layers, model.boxes, dc.valid, &rows);
    for (int row : rows) {
        const int cellSide = row < 21504 ? 32 : (row < 21760 ? 64 : 128);
        const int grid = 1024 / cellSide, anchors = row < 21504 ? 21 : 1;
        const int cell = (row < 21504 ? row : (row < 21760 ? row - 21504 : row - 21760)) / anchors;
        EXPECT_LT((cell % grid) * cellSide, dc.valid.x) << row;
        EXPECT_LT((cell / grid) * cellSide, dc.valid.y) << row;
    }
}

INSTANTIATE_TEST_SUITE_P(Photos, DetectionReference,
                         ::testing::Values("reference_group5_768.csv", "reference_group5_384.csv",
                                           "reference_group-a_768.csv", "reference_group-a_1024.csv",
                                           "reference_pair2_768.csv", "reference_group-b_448.csv",
                                           "reference_group-b_256.csv"));

}  // namespace
