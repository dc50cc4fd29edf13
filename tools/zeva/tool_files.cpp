/*
 * Implements the tool's file helpers over POSIX calls and the library's replacement-file and
 * regular-file helpers. write_whole_file writes through a temporary path and commits only after a
 * full write, fsync and close. refuse_outputs_over_inputs compares outputs with inputs by device
 * and inode, or by canonical path for files not yet there. read_file_start reads a fixed-size
 * prefix.
 */
#include "tool_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <utility>

#include "frame/replace_file.h"
#include "image/regular_file.h"

namespace cli {

bool write_whole_file(const std::string& path, const void* data, size_t n) {
    zeva::ReplacementFile replacement;
    if (!replacement.open(path)) return false;
    const int fd = ::open(replacement.temporary_path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = zeva::WriteAll(fd, data, n) && ::fsync(fd) == 0;
    // The descriptor is closed even after a failed write or fsync, and a failed close also fails
    // the whole write.
    ok = ::close(fd) == 0 && ok;
    return ok && replacement.commit();
}

void refuse_outputs_over_inputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs) {
    auto refuse = [](const std::string& output, const std::string& input) {
        throw std::invalid_argument("the output " + output + " is the input " + input + "; nothing was written");
    };
    // Each input is looked at once: a folder of frames meets as many outputs.
    std::map<std::pair<dev_t, ino_t>, const std::string*> existing;
    std::vector<const std::string*> missing;
    for (const std::string& input : inputs) {
        struct stat info;
        if (::stat(input.c_str(), &info) == 0)
            existing.emplace(std::make_pair(info.st_dev, info.st_ino), &input);
        else
            missing.push_back(&input);
    }
    for (const std::string& output : outputs) {
        struct stat info;
        if (::stat(output.c_str(), &info) == 0) {
            auto it = existing.find(std::make_pair(info.st_dev, info.st_ino));
            if (it != existing.end()) refuse(output, *it->second);
            continue;
        }
        // An output not there yet can only be an input that is not there
        // either: their paths tell.
        std::error_code error;
        const std::filesystem::path target = std::filesystem::weakly_canonical(output, error);
        // An output whose path cannot be made canonical is not compared with the missing inputs.
        if (error) continue;
        for (const std::string* input : missing)
            if (std::filesystem::weakly_canonical(*input, error) == target && !error) refuse(output, *input);
    }
}

bool read_file_start(const std::string& path, void* data, size_t n) {
    std::FILE* file = zeva::open_regular_file(path.c_str());
    if (!file) return false;
    // A file shorter than n bytes gives false; with n of zero, any regular file that opens gives
    // true.
    const bool whole = std::fread(data, 1, n, file) == n;
    std::fclose(file);
    return whole;
}

}  // namespace cli
