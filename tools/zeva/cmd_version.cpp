/*
 * Implements the version command: prints the library's version text and thread count through
 * cli::Output, as text or JSON, and exits 1 when the version call fails.
 */
#include <cstdio>

#include "cli.h"
#include "zeva.h"

namespace {

int run_version(const cli::Args&, bool json) {
    const char* text = nullptr;
    int status = ZEVA_GetVersionInfo(&text);
    if (status != ZEVA_SUCCESS) {
        std::fprintf(stderr, "zeva version: %s\n", cli::status_text(status).c_str());
        return 1;
    }
    int threads = 0;
    ZEVA_GetNumThreads(&threads);
    cli::Output out(json);
    out.add("version", std::string(text));
    out.add("threads", threads);
    out.print();
    return 0;
}

}  // namespace

ZEVA_CLI_COMMAND("version", "version", "print the library's version text", {}, run_version);
