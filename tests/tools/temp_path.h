// Where the tool tests put their scratch files: the temporary folder, TMPDIR
// when it is set (as every program that writes one reads it), else /tmp.
#pragma once

#include <cstdlib>
#include <string>

inline std::string TempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + name;
}
