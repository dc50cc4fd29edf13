// Where tests put their scratch files: the temporary folder, TMPDIR when it
// is set (as every program that writes one reads it), else /tmp. Tests pass
// these paths to shell commands unquoted, so a TMPDIR with a character a
// shell would split or expand (a space, say) gives /tmp too.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>

inline std::string TempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    const bool plain = dir && *dir &&
                       std::string(dir).find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                          "0123456789/._-+") == std::string::npos;
    return std::string(plain ? dir : "/tmp") + "/" + name;
}

// A new folder of the caller's own there, "NAME-" and six characters; empty
// when none could be made.
inline std::string MakeTempDir(const std::string& name) {
    std::string pattern = TempPath(name + "-XXXXXX");
    return mkdtemp(&pattern[0]) ? pattern : std::string();
}
