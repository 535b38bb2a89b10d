#pragma once
// Putting a new bundle in place of the installed one, so that the bundle path
// never ends empty and the old bundle is deleted only once the new one is there.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/result.hpp"

namespace runtime::updater {

// The file-system steps of an installation, a seam for tests.
struct FsOps {
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>
      rename;
  std::function<std::error_code(const std::filesystem::path& path)> remove_all;
  // A new private directory in `parent`.
  std::function<Result<std::filesystem::path>(const std::filesystem::path& parent,
                                              const std::string& prefix)>
      make_temp_dir;
  std::function<bool(const std::filesystem::path& path)> exists;
  std::function<void(const std::filesystem::path& path)> touch;
};
FsOps real_fs();

// Replaces `bundle` with `new_bundle` with the user's elevated rights; an error
// when that could not run or was refused (a cancelled password prompt included).
using PrivilegedMove = std::function<Result<void>(const std::filesystem::path& bundle,
                                                  const std::filesystem::path& new_bundle)>;

// The file in a bundle's resources that says the system's package manager owns it.
inline constexpr std::string_view kPackageManagerMarker = "package-manager";

// Unpacks the archive and swaps it in for `bundle`.
Result<void> install(std::span<const std::uint8_t> archive, const std::filesystem::path& bundle,
                     const FsOps& fs, const PrivilegedMove& privileged);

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

// Runs a command (argv[0] looked up in PATH) and waits: its exit status.
// Provided by the platform.
Result<int> run_and_wait(const std::vector<std::string>& args);

PrivilegedMove system_privileged_move(const std::string& os);

}  // namespace runtime::updater
