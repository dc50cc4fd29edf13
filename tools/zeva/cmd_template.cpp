// zeva template PICTURE [-o FILE]: the face template of every face the
// detector finds, printed as base64 (or its records written to FILE, one
// 1040-byte record a face). A picture without a face is a failure (exit 1)
// that writes nothing; FILE may not be the picture.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"
#include "image_job.h"
#include "tool_files.h"
#include "zeva.h"

namespace {

constexpr int kMaxFaces = 256;

int fail(const char* what, int status) {
    std::fprintf(stderr, "zeva template: %s: %s\n", what, cli::status_text(status).c_str());
    return 1;
}

int templates(const cli::Args& args, bool json, ZEVA_ImageHandle image) {
    std::vector<TFacePosition> faces(kMaxFaces);
    int count = 0;
    int status = ZEVA_DetectMultipleFaces(image, &count, faces.data(), int(faces.size() * sizeof(TFacePosition)));
    if (status != ZEVA_SUCCESS && status != ZEVA_E_NO_FACE) return fail("detection", status);
    // No face, no template: a failure, and -o FILE keeps what it held.
    if (count <= 0) return fail(args.positional()[0].c_str(), ZEVA_E_NO_FACE);

    std::vector<ZEVA_FaceTemplate2> records(size_t(count), ZEVA_FaceTemplate2{});
    cli::Output out(json);
    out.add("picture", args.positional()[0]);
    out.add("faces", count);
    std::vector<cli::Output> items;
    for (int i = 0; i < count; ++i) {
        ZEVA_Features points;
        if ((status = ZEVA_DetectFacialFeaturesInRegion(image, &faces[size_t(i)], &points)) != ZEVA_SUCCESS)
            return fail("feature points", status);
        if ((status = ZEVA_GetFaceTemplateUsingFeatures(image, &points, &records[size_t(i)])) != ZEVA_SUCCESS)
            return fail("template", status);
        cli::Output f(json);
        f.add("center_x", faces[size_t(i)].centerX);
        f.add("center_y", faces[size_t(i)].centerY);
        f.add("width", faces[size_t(i)].width);
        f.add("norm", double(records[size_t(i)].norm));
        if (!args.has("o")) {
            char* text = nullptr;
            if ((status = ZEVA_Base64(reinterpret_cast<const unsigned char*>(&records[size_t(i)]),
                                      int(sizeof(ZEVA_FaceTemplate2)), &text)) != ZEVA_SUCCESS)
                return fail("base64", status);
            std::string oneLine(text);
            for (char& c : oneLine)
                if (c == '\n') c = ' ';
            f.add("template", oneLine);
            ZEVA_FreeBase64Result(reinterpret_cast<void**>(&text));
        }
        items.push_back(f);
    }
    out.add_list("positions", items);
    if (args.has("o")) {
        const std::string target = args.value("o");
        // A failed write (a full disk) leaves the previous file whole.
        if (!cli::write_whole_file(target, records.data(), records.size() * sizeof(ZEVA_FaceTemplate2)))
            return fail(target.c_str(), ZEVA_E_OPEN_OUTPUT);
        out.add("written", target);
    }
    out.print();
    return 0;
}

int run_template(const cli::Args& args, bool json) {
    return cli::run_on_picture("template", args, [&](ZEVA_ImageHandle image) { return templates(args, json, image); });
}

}  // namespace

ZEVA_CLI_COMMAND("template", "template PICTURE [-o FILE]",
                 "the face template of every face found (base64, or 1040-byte records into FILE)", {"o"},
                 run_template);
