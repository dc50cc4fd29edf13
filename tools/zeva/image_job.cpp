/*
 * Holds the shared frames of the picture commands. run_image_job loads the input pictures, creates
 * an empty output handle, hands the inputs to the job's operation, saves the result and reports
 * its size, freeing every handle it created on each exit path. run_on_picture starts the library,
 * loads one picture, runs a caller's body on it and finalises. parse_numbers splits
 * comma-separated option values for those commands.
 */
#include "image_job.h"

#include <cstdio>
#include <stdexcept>

#include "tool_files.h"

namespace cli {

// Splits at every comma, so "3,4.5" gives the pieces "3" and "4.5", and an empty text or a doubled
// comma hands an empty piece to parse_number.
std::vector<double> parse_numbers(const std::string& text, size_t count) {
    std::vector<double> values;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        values.push_back(parse_number(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (values.size() != count)
        throw std::invalid_argument("expected " + std::to_string(count) + " numbers separated by commas: " + text);
    return values;
}

int run_on_picture(const char* command, const Args& args, const std::function<int(ZEVA_ImageHandle)>& body) {
    if (args.positional().size() != 1) throw std::invalid_argument("give one PICTURE");
    const std::string& path = args.positional()[0];
    // The output options of these commands (--draw, -o) never replace the picture.
    for (const char* option : {"draw", "o"})
        if (args.has(option)) refuse_outputs_over_inputs({args.value(option)}, {path});
    int status = ZEVA_Initialize();
    if (status != ZEVA_SUCCESS) {
        std::fprintf(stderr, "zeva %s: initialisation: %s\n", command, status_text(status).c_str());
        return 1;
    }
    if (args.has("threads")) ZEVA_SetNumThreads(unsigned(args.integer("threads", 1)));
    ZEVA_ImageHandle image = 0;
    status = ZEVA_LoadImageFromFile(&image, path.c_str());
    // Stays 1 when the load fails, so the library is still finalised before returning.
    int rc = 1;
    if (status == ZEVA_SUCCESS)
        rc = body(image);
    else
        std::fprintf(stderr, "zeva %s: %s: %s\n", command, path.c_str(), status_text(status).c_str());
    ZEVA_Finalize();
    return rc;
}

int run_image_job(const ImageJob& job, const Args& args, bool json) {
    const std::vector<std::string>& paths = args.positional();
    if (paths.size() != job.inputs + 1)
        throw std::invalid_argument("expected " + std::to_string(job.inputs) + " picture(s) and an output path");
    // The check runs before any picture is loaded, so a refused output leaves nothing written.
    refuse_outputs_over_inputs({paths.back()}, std::vector<std::string>(paths.begin(), paths.end() - 1));

    std::vector<ZEVA_ImageHandle> handles;
    // Frees every handle gathered so far, including the output handle once it has been pushed, so
    // each failure after a load releases everything.
    auto fail = [&](const std::string& what, int status) {
        std::fprintf(stderr, "zeva %s: %s: %s\n", job.command, what.c_str(), status_text(status).c_str());
        for (ZEVA_ImageHandle h : handles) ZEVA_FreeImage(h);
        return 1;
    };
    for (size_t i = 0; i < job.inputs; ++i) {
        // A handle no image has: freeing it is harmless if loading stores none.
        ZEVA_ImageHandle h = 0xFFFFFFFFu;
        const int status = job.alpha ? ZEVA_LoadImageFromFileWithAlpha(&h, paths[i].c_str())
                                     : ZEVA_LoadImageFromFile(&h, paths[i].c_str());
        if (status != ZEVA_SUCCESS) {
            ZEVA_FreeImage(h);  // a failed decoding leaves an empty handle behind
            return fail("cannot load " + paths[i], status);
        }
        handles.push_back(h);
    }
    ZEVA_ImageHandle out = 0;
    int status = ZEVA_CreateEmptyImage(&out);
    if (status != ZEVA_SUCCESS) return fail("cannot create an image", status);
    // The copy is taken before out is appended, so the operation sees only the loaded pictures
    // while handles still covers out for cleanup.
    std::vector<ZEVA_ImageHandle> inputs = handles;
    handles.push_back(out);
    status = job.operation(inputs, out);
    if (status != ZEVA_SUCCESS) return fail(job.command, status);
    const std::string& target = paths.back();
    status = ZEVA_SaveImageToFile(out, target.c_str());
    if (status != ZEVA_SUCCESS) return fail("cannot save " + target, status);

    // Width and height are read before the handles are freed, since out is among them.
    int width = 0, height = 0;
    ZEVA_GetImageWidth(out, &width);
    ZEVA_GetImageHeight(out, &height);
    for (ZEVA_ImageHandle h : handles) ZEVA_FreeImage(h);
    Output result(json);
    result.add("output", target);
    result.add("width", width);
    result.add("height", height);
    result.print();
    return 0;
}

}  // namespace cli
