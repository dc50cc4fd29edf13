// zeva attributes PICTURE [--request TEXT]: the attribute text of every face
// the detector finds.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"
#include "image_job.h"
#include "zeva.h"

namespace {

// Room for this many positions. The byte size, not the count, is what the detector is given.
constexpr int kMaxFaces = 256;
constexpr long long kTextSize = 4096;

int fail(const char* what, int status) {
    std::fprintf(stderr, "zeva attributes: %s: %s\n", what, cli::status_text(status).c_str());
    return 1;
}

int attributes(const cli::Args& args, bool json, ZEVA_ImageHandle image) {
    const std::string request = args.value("request", "Gender;Age;Expression;Angles");
    std::vector<TFacePosition> faces(kMaxFaces);
    int count = 0;
    int status = ZEVA_DetectMultipleFaces(image, &count, faces.data(), int(faces.size() * sizeof(TFacePosition)));
    // No face is a normal result: the record prints with its face count and an empty positions
    // list.
    if (status != ZEVA_SUCCESS && status != ZEVA_E_NO_FACE) return fail("detection", status);

    cli::Output out(json);
    out.add("picture", args.positional()[0]);
    out.add("request", request);
    out.add("faces", count);
    std::vector<cli::Output> items;
    // One buffer is reused for every face and read back as a NUL-terminated string. kTextSize
    // tells the library how much room it has.
    std::vector<char> text(static_cast<size_t>(kTextSize));
    for (int i = 0; i < count; ++i) {
        ZEVA_Features points;
        // A failure on any face ends the command without printing the faces already done.
        if ((status = ZEVA_DetectFacialFeaturesInRegion(image, &faces[size_t(i)], &points)) != ZEVA_SUCCESS)
            return fail("feature points", status);
        // The feature points found for this face are what the attribute call works from.
        status = ZEVA_DetectFacialAttributeUsingFeatures(image, &points, request.c_str(), text.data(), kTextSize);
        if (status != ZEVA_SUCCESS) return fail("attributes", status);
        cli::Output f(json);
        f.add("center_x", faces[size_t(i)].centerX);
        f.add("center_y", faces[size_t(i)].centerY);
        f.add("width", faces[size_t(i)].width);
        f.add("attributes", std::string(text.data()));
        items.push_back(f);
    }
    out.add_list("positions", items);
    out.print();
    return 0;
}

int run_attributes(const cli::Args& args, bool json) {
    return cli::run_on_picture("attributes", args, [&](ZEVA_ImageHandle image) { return attributes(args, json, image); });
}

}  // namespace

ZEVA_CLI_COMMAND("attributes", "attributes PICTURE [--request TEXT]",
                 "the attribute text of every face the detector finds (default request "
                 "Gender;Age;Expression;Angles)",
                 {"request"}, run_attributes);
