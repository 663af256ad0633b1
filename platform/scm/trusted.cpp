/*
 * Resolves a program path through its links and returns the real path only if the regular file
 * there and each directory above it belong to root and are not writable by group or others.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/scm/scm.h"

namespace vorlan::platform::scm {

namespace fs = std::filesystem;

Result<fs::path> check_root_owned(const fs::path& program) {
  std::error_code ec;
  fs::path real = fs::canonical(program, ec);
  if (ec) return fail("{}: {}", program.string(), ec.message());
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return fail("{}: {}", real.string(), std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("{} is not a regular file", real.string());
  // Walks /usr/bin/x, /usr/bin, /usr and /. The parent of / is / itself, so the loop must break
  // there, after checking it.
  for (fs::path p = real;; p = p.parent_path()) {
    if (::lstat(p.c_str(), &st) != 0) return fail("{}: {}", p.string(), std::strerror(errno));
    if (st.st_uid != 0) return fail("{} belongs to user id {}, not to root", p.string(), st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail("{} is writable by group or others", p.string());
    if (p == p.root_path()) break;
  }
  return real;
}

}  // namespace vorlan::platform::scm
