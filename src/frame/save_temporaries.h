// The temporary files that saves write beside their targets: their names,
// the lock a save holds on its file, and the removal of the files that
// saves left when their process died.
//
// A file is removed only when everything shows it to be such a leftover: a
// name that only a save makes (it carries a check of its own random part),
// a regular file of this user, unchanged for kStaleAfter, and no lock on it
// (the saving process holds one for the file's whole life, and the system
// drops it when that process dies, whatever PID namespace or host it ran
// in). Process numbers are never used: they mean nothing across namespaces
// and hosts that share a folder.
#pragma once

#include <chrono>
#include <string>

namespace zeva {

// How long a leftover stays untouched before it may go: the lock covers a
// save from a moment after its file is made, the age the moment before.
constexpr std::chrono::seconds kStaleAfter{10 * 60};

// A fresh name for a temporary file of the target named `base` (its last
// path component, at most 200 bytes): ".BASE.zeva-RANDOM-CHECK.tmp".
std::string temporary_name(const std::string& base);
// Whether `name` is one that temporary_name makes.
bool is_temporary_name(const char* name);

// Takes the save's lock on its freshly made temporary file (a lock of the
// open file description, so the writers' own descriptors of the file leave
// it alone). False when the file system has no such locks; the save goes
// on, but its file is then never taken for a leftover.
bool hold_temporary(int fd);

// Removes the leftovers in `folder` ("" or a path ending in "/"). A process
// looks through a folder at most once per kStaleAfter, so a save does not
// pay for a large folder each time.
void remove_stale_temporaries(const std::string& folder);

}  // namespace zeva
