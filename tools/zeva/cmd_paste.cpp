/*
 * Pastes the first picture onto the second at whole-pixel offset --at X,Y (default 0,0) through
 * ZEVA_PutImageAdjustColors, writing the result to the output; run_image_job supplies the two
 * inputs in command-line order.
 */
#include <cmath>

#include "image_job.h"

namespace {

int run_paste(const cli::Args& args, bool json) {
    const std::vector<double> at = cli::parse_numbers(args.value("at", "0,0"), 2);
    for (double v : at)
        if (v != std::floor(v) || std::fabs(v) > 2147483647.0) throw std::invalid_argument("--at takes whole pixels");
    const int x = static_cast<int>(at[0]), y = static_cast<int>(at[1]);
    cli::ImageJob job{"paste", 2, true, nullptr};
    job.operation = [&](const std::vector<ZEVA_ImageHandle>& in, ZEVA_ImageHandle out) {
        return ZEVA_PutImageAdjustColors(in[0], x, y, in[1], out);
    };
    return cli::run_image_job(job, args, json);
}

}  // namespace

ZEVA_CLI_COMMAND("paste", "paste PICTURE BACKGROUND OUT [--at X,Y]",
                 "paste a picture (with its alpha) onto a background, colours matched to what it covers", {"at"},
                 run_paste);
