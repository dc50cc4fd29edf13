// zeva match A B: the similarity of two faces, each given as a picture (its
// largest face) or as a file of template records (its first record).
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"
#include "tool_files.h"
#include "zeva.h"

namespace {

constexpr int kMaxFaces = 256;

int fail(const std::string& what, int status) {
    std::fprintf(stderr, "zeva match: %s: %s\n", what.c_str(), cli::status_text(status).c_str());
    return status < 0 ? status : ZEVA_E_GENERAL;
}

// The first record of a template file; false when the file does not start
// with one (or is no regular file: a FIFO is not waited on).
bool ReadTemplateFile(const std::string& path, ZEVA_FaceTemplate2& record) {
    return cli::read_file_start(path, &record, sizeof record) && std::memcmp(record.magic, "zeva", 4) == 0;
}

// The template of the largest face of a picture; a status.
int PictureTemplate(const std::string& path, ZEVA_FaceTemplate2& record) {
    ZEVA_ImageHandle image = 0;
    int status = ZEVA_LoadImageFromFile(&image, path.c_str());
    if (status != ZEVA_SUCCESS) return fail(path, status);
    std::vector<TFacePosition> faces(kMaxFaces);
    int count = 0;
    status = ZEVA_DetectMultipleFaces(image, &count, faces.data(), int(faces.size() * sizeof(TFacePosition)));
    if (status == ZEVA_SUCCESS) {
        size_t largest = 0;
        for (size_t i = 1; i < size_t(count); ++i)
            if (faces[i].width > faces[largest].width) largest = i;
        status = ZEVA_GetFaceTemplateInRegion(image, &faces[largest], &record);
    }
    ZEVA_FreeImage(image);
    return status == ZEVA_SUCCESS ? status : fail(path, status);
}

int run_match(const cli::Args& args, bool json) {
    if (args.positional().size() != 2) throw std::invalid_argument("give two PICTUREs or template files");
    int status = ZEVA_Initialize();
    if (status != ZEVA_SUCCESS) {
        fail("initialisation", status);
        return 1;
    }
    ZEVA_FaceTemplate2 records[2];
    int rc = 0;
    for (int k = 0; k < 2 && rc == 0; ++k) {
        const std::string& input = args.positional()[size_t(k)];
        if (!ReadTemplateFile(input, records[k]) && PictureTemplate(input, records[k]) != ZEVA_SUCCESS) rc = 1;
    }
    if (rc == 0) {
        float similarity = 0;
        status = ZEVA_MatchFaces(&records[0], &records[1], &similarity);
        if (status != ZEVA_SUCCESS) {
            rc = 1;
            fail("matching", status);
        } else {
            cli::Output out(json);
            out.add("a", args.positional()[0]);
            out.add("b", args.positional()[1]);
            out.add("similarity", double(similarity));
            out.print();
        }
    }
    ZEVA_Finalize();
    return rc;
}

}  // namespace

ZEVA_CLI_COMMAND("match", "match A B",
                 "the similarity of two faces: pictures (largest face) or template files (first record)", {},
                 run_match);
