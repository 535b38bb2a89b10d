#pragma once
// Putting a new bundle in place of the installed one: the new tree is unpacked,
// written through to the disk and checked beside the bundle, then exchanged
// with it in one step, so that the bundle path never ends empty or half written
// and the old bundle is deleted only once the new one is there.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "archive.hpp"
#include "runtime/result.hpp"

namespace runtime::updater {

// The file-system steps of an installation, a seam for tests.
struct FsOps {
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>
      rename;
  // The two paths swapped at once; an error where the file system refuses.
  std::function<std::error_code(const std::filesystem::path& a, const std::filesystem::path& b)>
      exchange;
  std::function<std::error_code(const std::filesystem::path& path)> remove_all;
  // A new private directory in `parent`, its path in `made`.
  std::function<std::error_code(const std::filesystem::path& parent, const std::string& prefix,
                                std::filesystem::path& made)>
      make_temp_dir;
  std::function<bool(const std::filesystem::path& path)> exists;
  std::function<void(const std::filesystem::path& path)> touch;
  // Every file and directory of the tree written through to the disk.
  std::function<Result<void>(const std::filesystem::path& tree)> sync_tree;
};
FsOps real_fs();

// Replaces `bundle` with `new_bundle` with the user's elevated rights; an error
// when that could not run or was refused (a cancelled password prompt included).
// Empty where the system has no way to ask.
using PrivilegedMove = std::function<Result<void>(const std::filesystem::path& bundle,
                                                  const std::filesystem::path& new_bundle)>;

// The file in a bundle's resources that says the system's package manager owns it.
inline constexpr std::string_view kPackageManagerMarker = "package-manager";
inline constexpr std::string_view kPackageManagedMessage =
    "this installation is managed by the system's package manager: update it there; the updater "
    "does not replace it";
bool is_package_managed(const std::filesystem::path& bundle);

struct InstallOptions {
  std::string executable;  // the program's file name in Contents/MacOS
  ArchiveLimits limits;
};

// Unpacks the archive and swaps it in for `bundle`. Stale temporary folders of
// an earlier installation beside the bundle are removed first (an old bundle
// left aside with none in its place is put back).
Result<void> install(ArchiveSource archive, const std::filesystem::path& bundle,
                     const InstallOptions& options, const FsOps& fs,
                     const PrivilegedMove& privileged);

// The privileged step as one command, for the system `os` ("linux": pkexec with
// an argument vector; "darwin": osascript running an AppleScript in which every
// path is one quoted shell word). The command restores the old bundle if the
// new one cannot be moved into place.
std::vector<std::string> privileged_command(const std::string& os,
                                            const std::filesystem::path& bundle,
                                            const std::filesystem::path& new_bundle);
// The parts of it, for tests: one POSIX shell word; the AppleScript.
std::string shell_word(std::string_view text);
std::string move_applescript(const std::filesystem::path& bundle,
                             const std::filesystem::path& new_bundle);

// Runs a command (argv[0] looked up in PATH) and waits: its exit status
// (the platform's process::run_and_wait).
Result<int> run_and_wait(const std::vector<std::string>& args);

// Swaps two paths atomically where the file system can (EINVAL, ENOSYS or
// ENOTSUP where it cannot). Provided by the platform.
std::error_code exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// The new bundle's program: a regular file with its run bit, made for this
// machine (an ELF file of its architecture on Linux). Provided by the platform.
Result<void> check_program_file(const std::filesystem::path& path);

// Empty when the system has no privileged mover (no pkexec on PATH).
PrivilegedMove system_privileged_move(const std::string& os);

}  // namespace runtime::updater
