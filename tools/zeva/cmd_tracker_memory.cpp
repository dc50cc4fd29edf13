// zeva tracker-memory: what a saved tracker memory image holds, and its
// conversion to the current version.
#include <cstdio>
#include <string>

#include "cli.h"
#include "tool_files.h"
#include "zeva.h"

namespace {

// Reads a tracker parameter as text; the statuses of the plain reads are not checked, so an
// unknown name gives an empty string.
std::string tracker_text(ZEVA_TrackerHandle tracker, const char* name) {
    char length[32] = {};
    if (std::string(name) == "GetAllIDs" &&
        ZEVA_GetTrackerParameter(tracker, "GetAllIDsStringLength", length, sizeof length) == ZEVA_SUCCESS) {
        // The buffer is sized by the length the tracker reports. If that length query fails, the
        // plain 256-byte path below is used instead.
        std::string text(size_t(std::stoll(length)), '\0');
        if (ZEVA_GetTrackerParameter(tracker, name, &text[0], int64_t(text.size())) == ZEVA_SUCCESS)
            return text.c_str();
        return "";
    }
    char value[256] = {};
    ZEVA_GetTrackerParameter(tracker, name, value, sizeof value);
    return value;
}

int run_tracker_memory(const cli::Args& args, bool json) {
    if (args.positional().size() != 1) {
        std::fprintf(stderr, "usage: zeva tracker-memory IMAGE [--save OUT]\n");
        return 2;
    }
    const std::string& path = args.positional()[0];
    // The output path is checked against the input before the memory is loaded.
    if (args.has("save")) cli::refuse_outputs_over_inputs({args.value("save")}, {path});
    ZEVA_TrackerHandle tracker = 0;
    int status = ZEVA_LoadTrackerMemoryFromFile(&tracker, path.c_str());
    if (status != ZEVA_SUCCESS) {
        std::fprintf(stderr, "zeva tracker-memory: %s: %s\n", path.c_str(), cli::status_text(status).c_str());
        return 1;
    }
    int64_t bytes = 0;
    status = ZEVA_GetTrackerMemoryBufferSize(tracker, &bytes);
    // The save runs only if the size query succeeded, so its failure status is never overwritten.
    if (status == ZEVA_SUCCESS && args.has("save"))
        status = ZEVA_SaveTrackerMemoryToFile(tracker, args.value("save").c_str());

    cli::Output out(json);
    // The memory size and the ID list are reported as the tracker's own text, not as numbers.
    out.add("records", tracker_text(tracker, "MemorySize"));
    out.add("identities", tracker_text(tracker, "GetAllIDs"));
    out.add("image-bytes", static_cast<long long>(bytes));
    if (args.has("save")) out.add("saved", args.value("save"));
    // The tracker is freed before the status is checked; on failure nothing is printed to stdout.
    ZEVA_FreeTracker(tracker);
    if (status != ZEVA_SUCCESS) {
        std::fprintf(stderr, "zeva tracker-memory: %s\n", cli::status_text(status).c_str());
        return 1;
    }
    out.print();
    return 0;
}

}  // namespace

ZEVA_CLI_COMMAND("tracker-memory", "tracker-memory IMAGE [--save OUT]",
                 "list what a tracker memory image holds; --save writes it in the current version", {"save"},
                 run_tracker_memory);
