// Paths and directories as the POSIX suites (process and layer tests) make
// and compare them: a directory of an exact mode, whatever the umask, and a
// path with its links resolved, as a child's working directory reads back.
//
// Owns nothing; header-only. Failure: a directory that cannot be made
// throws std::runtime_error (the test fails there, not at a later, puzzling
// step); a path that cannot be resolved comes back as "<unresolved PATH>",
// which no real path equals, so the comparison that used it fails.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace dovrin::test {

inline std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return "<unresolved " + path + ">";
  return resolved;
}

// `path` as a new directory of exactly `mode`: the chmod gives back what
// the umask took away.
inline void make_dir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 || ::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("mkdir " + path + ": " + std::strerror(errno));
  }
}

}  // namespace dovrin::test
