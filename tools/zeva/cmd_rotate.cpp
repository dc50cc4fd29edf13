/*
 * Rotates one picture into the output, either by quarter turns or by an angle in degrees,
 * optionally about a given centre; the option checks run before run_image_job loads anything.
 */
#include "image_job.h"

namespace {

int run_rotate(const cli::Args& args, bool json) {
    // The two forms exclude each other, and --center is refused with --quarter, so the operation
    // below never has to choose between them.
    if (args.has("quarter") == args.has("angle")) throw std::invalid_argument("give --angle or --quarter");
    if (args.has("center") && !args.has("angle")) throw std::invalid_argument("--center goes with --angle");
    const int quarter = args.integer("quarter", 0);
    const double angle = args.number("angle", 0.0);
    const bool centred = args.has("center");
    // The --center value must parse as two numbers; without --center the {0,0} pair is never read.
    const std::vector<double> centre = centred ? cli::parse_numbers(args.value("center"), 2) : std::vector<double>{0, 0};
    cli::ImageJob job{"rotate", 1, false, nullptr};
    job.operation = [&](const std::vector<ZEVA_ImageHandle>& in, ZEVA_ImageHandle out) {
        // The quarter form is chosen whenever --quarter was given; otherwise --center picks
        // between the centred and the plain angle call.
        if (args.has("quarter")) return ZEVA_RotateImage90(in[0], quarter, out);
        if (centred) return ZEVA_RotateImageCenter(in[0], out, angle, centre[0], centre[1]);
        return ZEVA_RotateImage(in[0], out, angle);
    };
    return cli::run_image_job(job, args, json);
}

}  // namespace

ZEVA_CLI_COMMAND("rotate", "rotate PICTURE OUT (--angle DEG [--center X,Y] | --quarter N)",
                 "rotate a picture clockwise by degrees (same size) or by quarter turns",
                 {"angle", "center", "quarter"}, run_rotate);
