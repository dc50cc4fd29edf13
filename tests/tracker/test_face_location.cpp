// Face location between detections: prediction from the stored frames and
// the take-over of predicted faces by detected ones.
#include <gtest/gtest.h>

#include <vector>

#include "tracker/face_location.h"

namespace {

TFacePosition at(int x, int y, int w = 100, double rotation = 0.0) { return TFacePosition{x, y, w, 0, rotation}; }

TEST(FaceLocation, PredictionMovesHalfTheLastStepOn) {
    const struct {
        TFacePosition current, previous;
        int x, y;
    } table[] = {
        {at(110, 96), at(100, 100), 115, 94},
        {at(95, 103), at(100, 100), 93, 104},
        {at(100, 100), at(100, 100), 100, 100},
        {at(INT32_MAX, INT32_MIN), at(0, 0), INT32_MAX, INT32_MIN},  // saturates, no wrap
    };
    for (const auto& row : table) {
        const TFacePosition p = PredictPosition(row.current, row.previous);
        EXPECT_EQ(p.centerX, row.x);
        EXPECT_EQ(p.centerY, row.y);
        EXPECT_EQ(p.width, row.current.width);
    }
    EXPECT_EQ(PredictPosition(at(1, 1, 77, 12.5), at(1, 1)).rotation, 12.5);
}

TEST(FaceLocation, DetectedFaceTakesOverTheClosestSimilarPrediction) {
    struct Row {
        std::vector<TFacePosition> detected, predicted, expected;
    };
    const Row table[] = {
        // Ratio 1.1, distance 11.18 / 110 below 0.3: the predicted position wins.
        {{at(200, 200)}, {at(210, 205, 110, 7.0)}, {at(210, 205, 110, 7.0)}},
        // Ratio 1.3: no candidate, the detection stays.
        {{at(200, 200)}, {at(210, 205, 130)}, {at(200, 200)}},
        // Too far: 40 / 100 above 0.3.
        {{at(200, 200)}, {at(240, 200)}, {at(200, 200)}},
        // The nearer one wins; the second detection cannot take it again.
        {{at(200, 200), at(205, 200)}, {at(220, 200), at(202, 200)}, {at(202, 200), at(220, 200)}},
        // Equal scores: the later prediction.
        {{at(200, 200)}, {at(190, 200, 100, 1.0), at(210, 200, 100, 2.0)}, {at(210, 200, 100, 2.0)}},
        // A zero-wide detection and a zero-wide prediction are never paired.
        {{at(200, 200, 0)}, {at(200, 200, 0)}, {at(200, 200, 0)}},
    };
    for (const Row& row : table) {
        std::vector<TFacePosition> detected = row.detected;
        TakeOverPredicted(detected, row.predicted);
        ASSERT_EQ(detected.size(), row.expected.size());
        for (size_t i = 0; i < detected.size(); ++i) {
            EXPECT_EQ(detected[i].centerX, row.expected[i].centerX) << i;
            EXPECT_EQ(detected[i].centerY, row.expected[i].centerY) << i;
            EXPECT_EQ(detected[i].width, row.expected[i].width) << i;
            EXPECT_EQ(detected[i].rotation, row.expected[i].rotation) << i;
        }
    }
}

}  // namespace
