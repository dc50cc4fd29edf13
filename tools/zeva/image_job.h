// The shared body of the image commands (resize, rotate, mirror, crop,
// paste): load the pictures, run one image operation into a new handle,
// save the result and report it.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"
#include "zeva.h"

namespace cli {

struct ImageJob {
    const char* command;           // for messages: "resize"
    size_t inputs = 1;             // pictures before OUT among the positionals
    bool alpha = false;            // load the pictures with their alpha channel
    // Writes the result into out; returns a ZEVA_ status.
    std::function<int(const std::vector<ZEVA_ImageHandle>& in, ZEVA_ImageHandle out)> operation;
};

// Runs the job with positionals PICTURE... OUT; returns the exit code
// (0 done, 1 a library call failed). Usage errors throw std::invalid_argument.
int run_image_job(const ImageJob& job, const Args& args, bool json);

// The frame of the commands that analyse one PICTURE: starts the library
// (with --threads N when given), loads the picture as every command does
// (EXIF applied), runs body on it and shuts the library down. Returns body's
// exit code, or 1 with a message naming the command when start-up or the
// load fails. A missing or extra positional throws std::invalid_argument.
int run_on_picture(const char* command, const Args& args, const std::function<int(ZEVA_ImageHandle)>& body);

// "3,4.5" -> {3, 4.5}; exactly count numbers, else std::invalid_argument.
std::vector<double> parse_numbers(const std::string& text, size_t count);

}  // namespace cli
