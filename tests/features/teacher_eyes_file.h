// The teacher's eye centres for the faces of the test photos
// (fixtures/teacher_eyes.txt), read by the eye-centre test and by the
// landmark tools' per-face listing.
#pragma once

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zeva.h"

namespace teacher_eyes {

struct TeacherFace {
    std::string photo;
    float cx = 0, cy = 0, width = 0;
    float eye[2][2] = {};
};

inline std::vector<TeacherFace> ReadTeacherEyes(const std::string& path) {
    std::vector<TeacherFace> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        TeacherFace f;
        if (fields >> f.photo >> f.cx >> f.cy >> f.width >> f.eye[0][0] >> f.eye[0][1] >> f.eye[1][0] >> f.eye[1][1])
            out.push_back(f);
    }
    return out;
}

// The teacher's face nearest to a detected one (centres within a quarter of
// the width), or null.
inline const TeacherFace* Nearest(const std::vector<TeacherFace>& teacher, const std::string& photo,
                           const TFacePosition& pos) {
    const TeacherFace* best = nullptr;
    float bestDistance = 0.25f * float(pos.width);
    for (const TeacherFace& f : teacher) {
        if (f.photo != photo) continue;
        const float d = std::hypot(f.cx - float(pos.centerX), f.cy - float(pos.centerY));
        if (d <= bestDistance) {
            bestDistance = d;
            best = &f;
        }
    }
    return best;
}

}  // namespace teacher_eyes
