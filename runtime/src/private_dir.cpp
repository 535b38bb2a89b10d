/*
 * Makes folders that only their owner can enter, and narrows the mode of existing folders and open
 * files. make_dir first creates what is missing, then walks up from the target folder and narrows
 * each one it passes. Failures come back as errno values, success as 0.
 */
#include "private_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace runtime::private_files {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kOthers = 077;

int restrict_dir(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if ((st.st_mode & kOthers) == 0) return 0;
  // 07777 keeps the permission bits and drops the file type that st_mode also carries: 0755
  // becomes 0700.
  return ::chmod(dir.c_str(), st.st_mode & 07777 & ~kOthers) == 0 ? 0 : errno;
}

// Whether `own` is `dir` or one of its parents, lexically.
bool holds(const fs::path& own, const fs::path& dir) {
  if (own.empty()) return false;
  const fs::path rest = dir.lexically_relative(own);
  // `/a/b` relative to `/a` is `b`, while `/a` relative to `/a/b` is `..`.
  return !rest.empty() && *rest.begin() != "..";
}

}  // namespace

int make_dir(const fs::path& dir, const fs::path& own) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return errno;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Outermost first, owner-only as the XDG base directories want theirs made.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is no failure: another process may have made the folder since the stat above.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  const fs::path top = holds(own, dir) ? own.lexically_normal() : dir.lexically_normal();
  for (fs::path p = dir.lexically_normal();; p = p.parent_path()) {
    if (const int err = restrict_dir(p)) return err;
    if (p == top || p.empty() || p == p.parent_path()) break;
  }
  return 0;
}

int restrict_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if ((st.st_mode & kOthers) == 0) return 0;
  return ::fchmod(fd, st.st_mode & 07777 & ~kOthers) == 0 ? 0 : errno;
}

}  // namespace runtime::private_files
