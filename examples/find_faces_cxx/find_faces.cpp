// A host in C++: the C example with CImage, which owns its image handle and
// frees it when it goes out of scope (here before ZEVA_Finalize).
//   find_faces PICTURE
// CImage's methods drop the status codes: an image that did not load has no
// pixels, a face without a template gets an all-zero record.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zeva.h>

namespace {

bool ReportFaces(const std::string& path) {
    CImage picture(path);
    if (picture.Width == 0 || picture.Height == 0) {
        std::fprintf(stderr, "%s could not be loaded\n", path.c_str());
        return false;
    }
    std::vector<TFacePosition> faces = picture.DetectMultipleFaces();
    std::printf("faces found: %zu\n", faces.size());

    ZEVA_FaceTemplate2 first{};
    for (size_t i = 0; i < faces.size(); i++) {
        const TFacePosition& face = faces[i];
        ZEVA_FaceTemplate2 faceTemplate = picture.GetFaceTemplateInRegion(face);
        if (std::memcmp(faceTemplate.magic, "zeva", 4) != 0) {
            std::fprintf(stderr, "face %zu: no face template\n", i + 1);
            return false;
        }
        if (i == 0) first = faceTemplate;
        float similarity = 0;
        int status = ZEVA_MatchFaces(&first, &faceTemplate, &similarity);
        if (status != ZEVA_SUCCESS) {
            std::fprintf(stderr, "ZEVA_MatchFaces failed with status %d\n", status);
            return false;
        }
        std::printf("face %zu: centre (%d, %d), width %d, rotation %.1f degrees, similarity to face 1: %.3f\n", i + 1,
                    face.centerX, face.centerY, face.width, face.rotation, similarity);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PICTURE\n", argv[0]);
        return 2;
    }
    int status = ZEVA_Initialize();
    if (status != ZEVA_SUCCESS) {
        std::fprintf(stderr, "ZEVA_Initialize failed with status %d\n", status);
        return 1;
    }
    bool ok = ReportFaces(argv[1]);
    status = ZEVA_Finalize();
    if (status != ZEVA_SUCCESS) {
        std::fprintf(stderr, "ZEVA_Finalize failed with status %d\n", status);
        ok = false;
    }
    return ok ? 0 : 1;
}
