/*
 * Cuts a rectangle out of one picture through the shared image job. It uses ZEVA_CopyRect, or
 * ZEVA_CopyRectReplicateBorder when --replicate is given.
 */
#include <cmath>

#include "image_job.h"

namespace {

int run_crop(const cli::Args& args, bool json) {
    if (!args.has("rect")) throw std::invalid_argument("give --rect X1,Y1,X2,Y2");
    const std::vector<double> r = cli::parse_numbers(args.value("rect"), 4);
    int c[4];
    for (int i = 0; i < 4; ++i) {
        // Corners must be whole numbers within int range: 10.5 or 1e10 throw before any image is
        // loaded.
        if (r[i] != std::floor(r[i]) || std::fabs(r[i]) > 2147483647.0)
            throw std::invalid_argument("rectangle corners are whole pixels");
        c[i] = static_cast<int>(r[i]);
    }
    const bool replicate = args.flag("replicate");
    cli::ImageJob job{"crop", 1, true, nullptr};
    // Captures c and replicate by reference; both live until run_image_job returns.
    job.operation = [&](const std::vector<ZEVA_ImageHandle>& in, ZEVA_ImageHandle out) {
        return replicate ? ZEVA_CopyRectReplicateBorder(in[0], c[0], c[1], c[2], c[3], out)
                         : ZEVA_CopyRect(in[0], c[0], c[1], c[2], c[3], out);
    };
    return cli::run_image_job(job, args, json);
}

}  // namespace

ZEVA_CLI_COMMAND("crop", "crop PICTURE OUT --rect X1,Y1,X2,Y2 [--replicate]",
                 "cut a rectangle (corners included); outside parts black, or the edge repeated", {"rect"}, run_crop);
