#pragma once
// Folders and files of the program's own that only its user may read: the
// log, the web view's data and cache. Home folders are often readable by
// every local user, and what these hold (sign-in tokens in local storage,
// cookies, addresses in the log) is not for them.

#include <filesystem>

namespace runtime::private_files {

// Makes `dir` with its missing parents, each owner-only (0700), and takes the
// group's and others' bits off `dir` and off every folder between it and
// `own` (the program's own folder that holds it), which an earlier version
// may have made wider. Folders above `own` are left as they are; an `own`
// that does not hold `dir` stands for `dir` alone. 0, or the errno.
int make_dir(const std::filesystem::path& dir, const std::filesystem::path& own);

// Takes the group's and others' bits off an open file. 0, or the errno.
int restrict_file(int fd);

}  // namespace runtime::private_files
