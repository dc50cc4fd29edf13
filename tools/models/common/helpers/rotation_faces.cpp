// zeva_rotation_faces: how the detector and its rotation estimate follow
// faces turned within the picture.
//
//   zeva_rotation_faces [--size N] [--turns A,B,...] [--margin M] PHOTO...
//
// For every photo the tool detects the faces of the upright picture (the
// full detector with HandleArbitraryRotations on, InternalResizeWidth N,
// default 384), then turns the picture about its centre by each angle
// (degrees, default 15,-15,30,-30; positive turns clockwise) and detects
// again. Each upright face that stays in view (its turned centre at least M
// face widths from every edge, default 1; photos cropped to the face need
// about 0.5) is followed into the turned picture; a clockwise turn changes
// its rotation by minus the turn, so the estimate is expected at (upright
// estimate - turn). One line a face:
//
//   PHOTO turn T face CX CY W | found|missed est E err D U u
//       | pass score S shift DX DY size R | carried err D U u
//
// "pass": the detection pass's nearest candidate before the threshold and
// the per-face steps: its score, its centre's shift from where the upright
// face went, turned back into the upright picture's frame and in face
// widths (DX to the right, DY down), and its width over the upright width.
// "carried": the rotation estimate with the upright face's box carried
// along by the turn (same width, turned centre) in place of the pass's box,
// which separates what the box does from what the point fits do. At the end
// a summary line a turn: faces, found, found with |err| <= 4, and carried
// boxes with |err| <= 4.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "detection/detect_pass.h"
#include "detection/face_angle_detector.h"
#include "detection/layers_holder.h"
#include "frame/image_table.h"
#include "zeva.h"

namespace {

constexpr double kTolerance = 4.0;

struct Tally {
    int faces = 0, found = 0, close = 0, carried_close = 0;
};

std::vector<TFacePosition> detect(ZEVA_ImageHandle image) {
    std::vector<TFacePosition> faces(256);
    int count = 0;
    if (ZEVA_DetectMultipleFaces(image, &count, faces.data(), int(faces.size() * sizeof(TFacePosition))) !=
        ZEVA_SUCCESS)
        count = 0;
    faces.resize(size_t(count));
    return faces;
}

std::vector<double> parse_turns(const char* text) {
    std::vector<double> turns;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        turns.push_back(std::strtod(p, &end));
        if (end == p) break;
        p = *end == ',' ? end + 1 : end;
    }
    return turns;
}

// The estimate of the wide candidate range, as the detector runs it.
float estimate(TIppiImage* grey, const TFacePosition& at, float& uncertainty) {
    return FaceAngleDetector<3>().detect(grey, &at, -40.0f, 40.0f, 8, uncertainty);
}

void follow_photo(const char* path, int size, double margin, const std::vector<double>& turns,
                  std::vector<Tally>& tally) {
    ZEVA_ImageHandle photo = 0, turned = 0;
    if (ZEVA_LoadImageFromFile(&photo, path) != ZEVA_SUCCESS) {
        std::fprintf(stderr, "%s: cannot load\n", path);
        return;
    }
    ZEVA_CreateEmptyImage(&turned);
    int W = 0, H = 0;
    ZEVA_GetImageWidth(photo, &W);
    ZEVA_GetImageHeight(photo, &H);
    const std::vector<TFacePosition> upright = detect(photo);
    const layers_holder model = layers_holder::copy_default();
    const double cx = W / 2.0, cy = H / 2.0;
    for (size_t t = 0; t < turns.size(); ++t) {
        const double turn = turns[t];
        if (ZEVA_RotateImageCenter(photo, turned, turn, cx, cy) != ZEVA_SUCCESS) continue;
        const std::vector<TFacePosition> found = detect(turned);
        ippiImgStruct* slot = zeva::FindImage(turned);
        TIppiImage* grey = zeva::GreyCopy(slot);
        const std::vector<FaceRect> pass =
            model.layers ? detectFace(slot->image, *model.layers, model.boxes, size) : std::vector<FaceRect>{};
        const double a = turn * M_PI / 180.0, ca = std::cos(a), sa = std::sin(a);
        for (const TFacePosition& f : upright) {
            const double x = cx + (f.centerX - cx) * ca - (f.centerY - cy) * sa;
            const double y = cy + (f.centerX - cx) * sa + (f.centerY - cy) * ca;
            const double m = margin * f.width;
            if (x < m || y < m || x > W - m || y > H - m) continue;  // out of view
            const double want = f.rotation - turn;
            Tally& n = tally[t];
            ++n.faces;
            std::printf("%s turn %+.0f face %d %d %d |", path, turn, f.centerX, f.centerY, f.width);
            const TFacePosition* match = nullptr;
            for (const TFacePosition& g : found)
                if (std::hypot(g.centerX - x, g.centerY - y) < f.width / 3.0) match = &g;
            if (match) {
                const double err = match->rotation - want;
                ++n.found;
                if (std::fabs(err) <= kTolerance) ++n.close;
                std::printf(" found est %+.1f err %+.1f", match->rotation, err);
            } else {
                std::printf(" missed");
            }
            const FaceRect* near = nullptr;
            double nearest = 1e30;
            for (const FaceRect& r : pass) {
                const double d = std::hypot((r.x1 + r.x2) * 0.5 - x, (r.y1 + r.y2) * 0.5 - y);
                if (d < nearest) nearest = d, near = &r;
            }
            if (near && nearest < f.width / 2.0) {
                // The shift turned back into the upright picture's frame.
                const double dx = (near->x1 + near->x2) * 0.5 - x, dy = (near->y1 + near->y2) * 0.5 - y;
                std::printf(" | pass score %.3f shift %+.2f %+.2f size %.2f", near->score,
                            (dx * ca + dy * sa) / f.width, (-dx * sa + dy * ca) / f.width,
                            (near->x2 - near->x1) / f.width);
            } else {
                std::printf(" | pass none");
            }
            TFacePosition carried = f;
            carried.centerX = int(std::lround(x));
            carried.centerY = int(std::lround(y));
            float u = 0;
            const double err = estimate(grey, carried, u) - want;
            if (std::fabs(err) <= kTolerance) ++n.carried_close;
            std::printf(" | carried err %+.1f U %.3f\n", err, u);
        }
    }
    ZEVA_FreeImage(turned);
    ZEVA_FreeImage(photo);
}

}  // namespace

int main(int argc, char** argv) {
    int size = 384;
    double margin = 1.0;
    std::vector<double> turns{15, -15, 30, -30};
    std::vector<const char*> photos;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--size") && i + 1 < argc)
            size = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--turns") && i + 1 < argc)
            turns = parse_turns(argv[++i]);
        else if (!std::strcmp(argv[i], "--margin") && i + 1 < argc)
            margin = std::strtod(argv[++i], nullptr);
        else
            photos.push_back(argv[i]);
    }
    if (photos.empty()) {
        std::fprintf(stderr, "usage: zeva_rotation_faces [--size N] [--turns A,B,...] [--margin M] PHOTO...\n");
        return 2;
    }
    if (ZEVA_Initialize() != ZEVA_SUCCESS) return 1;
    ZEVA_SetFaceDetectionParameters(true, true, size);
    std::vector<Tally> tally(turns.size());
    for (const char* p : photos) follow_photo(p, size, margin, turns, tally);
    for (size_t t = 0; t < turns.size(); ++t)
        std::printf("summary turn %+.0f faces %d found %d within %.0f %d carried-box within %.0f %d\n", turns[t],
                    tally[t].faces, tally[t].found, kTolerance, tally[t].close, kTolerance, tally[t].carried_close);
    ZEVA_Finalize();
    return 0;
}
