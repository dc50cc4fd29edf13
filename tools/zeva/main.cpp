// zeva: the library's command-line tool.
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "cli.h"
#include "zeva.h"

namespace {

void usage() {
    std::printf("usage: zeva COMMAND [ARGS] [--json]\n\ncommands:\n");
    for (const auto& [name, cmd] : cli::registry()) std::printf("  %-40s %s\n", cmd.usage.c_str(), cmd.summary.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // No command at all is a usage error (exit 2); an explicit help request prints the same list
    // and succeeds.
    if (argc < 2 || !std::strcmp(argv[1], "help") || !std::strcmp(argv[1], "--help")) {
        usage();
        return argc < 2 ? 2 : 0;
    }
    auto it = cli::registry().find(argv[1]);
    if (it == cli::registry().end()) {
        std::fprintf(stderr, "zeva: unknown command '%s'\n", argv[1]);
        usage();
        return 2;
    }
    const cli::Command& cmd = it->second;
    // Arguments after the command name are parsed with that command's own list of options that
    // take values.
    cli::Args args(argc - 2, argv + 2, cmd.value_options);
    // A parse error stops before the library is initialised.
    if (!args.error().empty()) {
        std::fprintf(stderr, "zeva %s: %s\nusage: zeva %s\n", argv[1], args.error().c_str(), cmd.usage.c_str());
        return 2;
    }
    if (ZEVA_Initialize() != ZEVA_SUCCESS) {
        std::fprintf(stderr, "zeva: the library did not initialise\n");
        return 1;
    }
    int rc;
    // Usage errors thrown by a command become exit code 2 with the command's usage line; the
    // library is finalised after either outcome.
    try {
        rc = cmd.run(args, args.flag("json"));
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "zeva %s: %s\nusage: zeva %s\n", argv[1], e.what(), cmd.usage.c_str());
        rc = 2;
    }
    ZEVA_Finalize();
    return rc;
}
