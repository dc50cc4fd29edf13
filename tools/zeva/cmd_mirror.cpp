/*
 * Copies the one input picture into the output and then mirrors the copy, left to right by default
 * or top to bottom with --top-bottom; run_image_job does the loading, saving and reporting around
 * the operation.
 */
#include "image_job.h"

namespace {

int run_mirror(const cli::Args& args, bool json) {
    const bool topBottom = args.flag("top-bottom");
    cli::ImageJob job{"mirror", 1, true, nullptr};
    job.operation = [&](const std::vector<ZEVA_ImageHandle>& in, ZEVA_ImageHandle out) {
        const int status = ZEVA_CopyImage(in[0], out);
        // A failed copy is returned as it is, and the mirror step is skipped.
        return status != ZEVA_SUCCESS ? status : ZEVA_MirrorImage(out, !topBottom);
    };
    return cli::run_image_job(job, args, json);
}

}  // namespace

ZEVA_CLI_COMMAND("mirror", "mirror PICTURE OUT [--top-bottom]", "mirror a picture left to right (or top to bottom)",
                 {}, run_mirror);
