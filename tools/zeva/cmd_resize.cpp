/*
 * Scales one picture into the output, either by one factor for both axes or by separate horizontal
 * and vertical factors, and passes the chosen library call to run_image_job.
 */
#include "image_job.h"

namespace {

int run_resize(const cli::Args& args, bool json) {
    const bool two = args.has("scale-x") || args.has("scale-y");
    // Exactly one form is allowed: --scale alone, or one or both per-axis options. If only
    // --scale-x 2 is given, sy stays at its default of 1.0, so only the width doubles.
    if (two == args.has("scale")) throw std::invalid_argument("give --scale, or --scale-x and --scale-y");
    const double scale = args.number("scale", 1.0);
    const double sx = args.number("scale-x", 1.0), sy = args.number("scale-y", 1.0);
    cli::ImageJob job{"resize", 1, false, nullptr};
    job.operation = [&](const std::vector<ZEVA_ImageHandle>& in, ZEVA_ImageHandle out) {
        return two ? ZEVA_ResizeImageXY(in[0], out, sx, sy) : ZEVA_ResizeImage(in[0], out, scale);
    };
    return cli::run_image_job(job, args, json);
}

}  // namespace

ZEVA_CLI_COMMAND("resize", "resize PICTURE OUT (--scale S | --scale-x SX --scale-y SY)",
                 "scale a picture (Lanczos when enlarging, area average when shrinking)",
                 {"scale", "scale-x", "scale-y"}, run_resize);
