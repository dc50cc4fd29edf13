// zeva convert IN OUT: loads a BMP, JPEG or PNG file (a JPEG turned upright
// by its EXIF orientation) and saves it in the format OUT's ending names.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "cli.h"
#include "tool_files.h"
#include "zeva.h"

namespace {

int fail(const char* what, const std::string& path, int status) {
    std::fprintf(stderr, "zeva convert: %s %s: %s\n", what, path.c_str(), cli::status_text(status).c_str());
    return 1;
}

int run_convert(const cli::Args& args, bool json) {
    if (args.positional().size() != 2) throw std::invalid_argument("expected IN and OUT");
    const std::string& in = args.positional()[0];
    const std::string& out = args.positional()[1];
    cli::refuse_outputs_over_inputs({out}, {in});
    if (args.has("quality")) {
        const int status = ZEVA_SetJpegCompressionQuality(args.integer("quality", 90));
        if (status != ZEVA_SUCCESS) throw std::invalid_argument("--quality takes 0 to 100");
    }
    const bool alpha = args.flag("alpha");

    // The loader stores a handle only once it has created one; a failed
    // load may still leave one to free.
    constexpr ZEVA_ImageHandle kNone = 0xFFFFFFFFu;
    ZEVA_ImageHandle image = kNone;
    int status = alpha ? ZEVA_LoadImageFromFileWithAlpha(&image, in.c_str()) : ZEVA_LoadImageFromFile(&image, in.c_str());
    if (status != ZEVA_SUCCESS) {
        if (image != kNone) ZEVA_FreeImage(image);
        return fail("cannot load", in, status);
    }
    int width = 0, height = 0;
    ZEVA_GetImageWidth(image, &width);
    ZEVA_GetImageHeight(image, &height);
    status = ZEVA_SaveImageToFile(image, out.c_str());
    ZEVA_FreeImage(image);
    if (status != ZEVA_SUCCESS) return fail("cannot save", out, status);

    cli::Output result(json);
    result.add("input", in);
    result.add("output", out);
    result.add("width", width);
    result.add("height", height);
    result.print();
    return 0;
}

}  // namespace

ZEVA_CLI_COMMAND("convert", "convert IN OUT [--quality N] [--alpha]",
                 "load an image (applying its EXIF orientation) and save it as BMP, PNG or JPEG by OUT's ending",
                 {"quality"}, run_convert);
