/*
 * Replaces an installed bundle with the tree unpacked from an archive. install clears what an
 * interrupted run left, prepares the new tree in a fresh directory, and only then touches the
 * installed bundle: by one exchange, by two renames where the file system cannot exchange, or
 * through a privileged command where permission is lacking. Its renames, removals and syncs go
 * through the FsOps it is given, with real_fs as the working set. system_privileged_move supplies
 * the privileged step, which runs a small shell script through osascript or pkexec.
 */
#include "install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "../os_error.hpp"
#include "../platform.hpp"
#include "runtime/log.hpp"

namespace runtime::updater {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "runtime::updater";

// Moves the old bundle aside, puts the new one in its place and deletes the old
// one only then; puts the old one back when the new one cannot go in.
constexpr std::string_view kSwapScript =
    "old=\"$1.previous-$$\"; rm -rf -- \"$old\" && mv -f -- \"$1\" \"$old\" || exit 1; "
    "if mv -f -- \"$2\" \"$1\"; then rm -rf -- \"$old\"; else mv -f -- \"$old\" \"$1\"; exit 1; fi";

// These errors lead install to the privileged mover; other errors do not.
bool is_permission(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::read_only_file_system;
}

// The file system cannot exchange: the two renames do it instead.
bool exchange_refused(const std::error_code& ec) {
  return ec == std::errc::invalid_argument || ec == std::errc::function_not_supported ||
         ec == std::errc::operation_not_supported;
}

std::string os_text(const std::error_code& ec) {
  return platform::system_error(ec.value());
}

// Must be called before anything else can change errno. The generic category lets the result be
// compared with std::errc values.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

// A directory tree removed even when an old bundle's mode left its top read-only.
void remove_tree(const FsOps& ops, const fs::path& path) {
  std::error_code ec;
  // Deleting a directory's entries needs write and search permission on it. nofollow keeps a
  // link's target unchanged, and an error is ignored because the removal is tried anyway.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow,
                  ec);
  ops.remove_all(path);
}

// What an interrupted installation left beside the bundle: an old bundle moved
// aside goes back when nothing took its place; every other leftover goes.
void clean_leftovers(const FsOps& ops, const fs::path& bundle) {
  const std::string name = bundle.filename().string();
  // For Foo.app, a new tree is named like ".Foo.app.new-ab12cd", and an old bundle lies at
  // ".Foo.app.old-ab12cd/Foo.app". These patterns must match the prefixes install passes to
  // make_temp_dir.
  const std::string fresh = "." + name + ".new-";
  const std::string aside = "." + name + ".old-";
  // Collected first and removed after the loop, so the folder is not emptied while it is being
  // read.
  std::vector<fs::path> stale;
  std::error_code ec;
  for (fs::directory_iterator it(bundle.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.starts_with(aside)) {
      if (!ops.exists(bundle) && ops.exists(it->path() / name)) {
        log::info(kTarget,
                  "putting back the bundle an interrupted update left at " + it->path().string());
        ops.rename(it->path() / name, bundle);
      }
      stale.push_back(it->path());
    } else if (entry.starts_with(fresh)) {
      stale.push_back(it->path());
    }
  }
  for (const auto& path : stale) remove_tree(ops, path);
}

// The new tree in `dir`, on the disk and holding a program that can run.
Result<void> prepare(ArchiveSource archive, const fs::path& dir, const InstallOptions& options,
                     const FsOps& ops) {
  // Syncing comes last so that it covers the finished tree, and before the swap so that a power
  // cut cannot leave the bundle path naming files whose contents never reached the disk. On
  // failure the directory stays for the caller to remove.
  if (auto unpacked = extract_archive(archive, dir, options.limits); !unpacked) return unpacked;
  if (auto program = check_program_file(dir / "Contents" / "MacOS" / options.executable);
      !program) {
    return program;
  }
  return ops.sync_tree(dir);
}

Result<void> sync_one(const fs::path& path, bool directory) {
  int fd = ::open(path.c_str(),
                  (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
  // A file the archive made write-only is still written through.
  if (fd < 0 && errno == EACCES && !directory) fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(fmt::format("failed to write the update to the disk: {}: {}", path.string(),
                            os_text(last_error())));
  }
  const int synced = ::fsync(fd);
  // Read before close, which may overwrite errno; it means something only when fsync failed.
  const std::error_code ec = last_error();
  ::close(fd);
  if (synced != 0) {
    return fail(
        fmt::format("failed to write the update to the disk: {}: {}", path.string(), os_text(ec)));
  }
  return {};
}

std::optional<fs::path> find_in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    // Without a further colon, find gives npos and min turns it into the rest's length. "/a:/b"
    // yields "/a" and drops three characters, then yields "/b" and drops the last two, which ends
    // the loop.
    const std::size_t end = std::min(dirs.find(':'), dirs.size());
    const fs::path dir(dirs.substr(0, end));
    dirs.remove_prefix(std::min(end + 1, dirs.size()));
    // An empty entry, which a shell would read as the current directory, is skipped.
    if (dir.empty()) continue;
    const fs::path candidate = dir / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

// The marker counts by its presence: a link whose target is gone still marks the bundle, since the
// link itself is examined. An error other than absence gives false.
bool is_package_managed(const fs::path& bundle) {
  std::error_code ec;
  return fs::symlink_status(bundle / "Contents" / "Resources" / std::string(kPackageManagerMarker),
                            ec)
                 .type() != fs::file_type::not_found &&
         !ec;
}

// The operations use the overloads that take an error code, so install receives failures as values
// and decides what to undo.
FsOps real_fs() {
  FsOps ops;
  ops.rename = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  ops.exchange = exchange_paths;
  ops.remove_all = [](const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return ec;
  };
  ops.make_temp_dir = [](const fs::path& parent, const std::string& prefix, fs::path& made) {
    // mkdtemp replaces the six X's in place, so the string must be writable and afterwards holds
    // the new path. The directory is created with mode 0700, which is why install later applies
    // the old bundle's mode. `made` is set only on success.
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return last_error();
    made = pattern;
    return std::error_code();
  };
  ops.exists = [](const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
  };
  // The error is dropped: install touches the bundle after the new one is in place, when a stale
  // time is no reason to fail.
  ops.touch = [](const fs::path& path) {
    std::error_code ec;
    fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
  };
  ops.sync_tree = [](const fs::path& tree) -> Result<void> {
    std::error_code ec;
    fs::recursive_directory_iterator it(tree, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      // Asks about the entry itself, so symbolic links are passed over; sync_one opens with
      // O_NOFOLLOW and would fail on them.
      const fs::file_type type = it->symlink_status(ec).type();
      if (ec) break;
      if (type == fs::file_type::regular || type == fs::file_type::directory) {
        if (auto ok = sync_one(it->path(), type == fs::file_type::directory); !ok) return ok;
      }
    }
    if (ec) {
      return fail("failed to write the update to the disk: " + tree.string() + ": " + os_text(ec));
    }
    // The iterator visits what lies below the tree but not the tree's own directory, whose entries
    // need syncing too.
    return sync_one(tree, true);
  };
  return ops;
}

Result<void> install(ArchiveSource archive, const fs::path& bundle, const InstallOptions& options,
                     const FsOps& ops, const PrivilegedMove& privileged) {
  if (is_package_managed(bundle)) return fail(std::string(kPackageManagedMessage));
  const fs::path parent = bundle.parent_path();
  const std::string name = bundle.filename().string();
  // Runs before the mode is read, because it may put an old bundle back at this path.
  clean_leftovers(ops, bundle);
  std::error_code ec;
  const fs::perms mode = fs::status(bundle, ec).permissions();
  // ec is reused below, so whether a mode was found is kept apart. It is false when there is no
  // bundle to take one from.
  const bool keep_mode = !ec;

  // The new tree beside the bundle, so that the swap is one rename on one file
  // system; where that folder takes nothing, only the privileged mover can put
  // it in place, from the system's temporary folder.
  fs::path new_bundle;
  const std::error_code beside = ops.make_temp_dir(parent, "." + name + ".new-", new_bundle);
  if (beside) {
    // Only a lack of permission, with a mover at hand, goes on to the temporary folder. A full
    // disk, for example, fails here.
    if (!is_permission(beside) || !privileged) {
      return fail(
          fmt::format("cannot write the install folder {}: {}", parent.string(), os_text(beside)));
    }
    const fs::path system = fs::temp_directory_path(ec);
    if (ec) return fail("failed to create a temporary directory: " + os_text(ec));
    if (auto made = ops.make_temp_dir(system, "runtime-update-", new_bundle); made) {
      return fail("failed to create a temporary directory: " + os_text(made));
    }
  }
  // Up to this point the bundle at its path has not been swapped, so a bad archive costs only the
  // new tree.
  if (auto prepared = prepare(archive, new_bundle, options, ops); !prepared) {
    remove_tree(ops, new_bundle);
    return prepared;
  }

  // Each caller reaches this with the old bundle still at its path and the new tree complete in
  // new_bundle, since the mover swaps exactly those two. The new tree's path is cleared on each
  // outcome.
  auto elevate = [&]() -> Result<void> {
    log::debug(kTarget, "app installation needs admin privileges");
    if (!privileged) {
      remove_tree(ops, new_bundle);
      return fail(fmt::format("cannot write the install folder {}: {}", parent.string(),
                              os_text(std::make_error_code(std::errc::permission_denied))));
    }
    // The private directory becomes the bundle: the old bundle's mode, not 0700.
    if (keep_mode) fs::permissions(new_bundle, mode, ec);
    if (auto moved = privileged(bundle, new_bundle); !moved) {
      remove_tree(ops, new_bundle);
      return fail("Failed to move the new app into place");
    }
    remove_tree(ops, new_bundle);
    ops.touch(bundle);
    return {};
  };
  // The new tree lies in the system's temporary folder here because the bundle's folder refused
  // it, so an exchange is not tried.
  if (beside) return elevate();

  const std::error_code exchanged = ops.exchange(new_bundle, bundle);
  if (!exchanged) {
    // The old bundle is now where the new tree was.
    if (keep_mode) fs::permissions(bundle, mode, ec);
    ops.touch(bundle);
    // After the exchange new_bundle names the old version, so this deletes the old one. Before a
    // successful exchange the same call would delete the update.
    remove_tree(ops, new_bundle);
    return {};
  }
  if (is_permission(exchanged)) return elevate();
  if (!exchange_refused(exchanged)) {
    remove_tree(ops, new_bundle);
    return fail(os_text(exchanged));
  }

  // Two renames where the file system cannot exchange.
  fs::path old_dir;
  // The old bundle goes inside this directory under its own name, where clean_leftovers looks for
  // it. If the program stops between the two renames, the next installation finds it there and
  // puts it back.
  if (auto aside = ops.make_temp_dir(parent, "." + name + ".old-", old_dir); aside) {
    if (is_permission(aside)) return elevate();
    remove_tree(ops, new_bundle);
    return fail("failed to create a temporary directory: " + os_text(aside));
  }
  const fs::path old_bundle = old_dir / name;
  if (auto moved = ops.rename(bundle, old_bundle); moved) {
    // Still empty, since the rename failed. It goes before elevate, which knows nothing of it.
    ops.remove_all(old_dir);
    if (is_permission(moved)) return elevate();
    remove_tree(ops, new_bundle);
    return fail(os_text(moved));
  }
  if (auto placed = ops.rename(new_bundle, bundle); placed) {
    // Never leave the bundle path empty: the old bundle goes back.
    if (auto back = ops.rename(old_bundle, bundle); back) {
      // old_dir is left alone on this path: it holds the only copy of the previous version, and
      // the message says where.
      remove_tree(ops, new_bundle);
      return fail(
          fmt::format("{}; the previous version could not be put back ({}) and is kept at {}",
                      os_text(placed), os_text(back), old_bundle.string()));
    }
    remove_tree(ops, new_bundle);
    ops.remove_all(old_dir);
    return fail(os_text(placed));
  }
  if (keep_mode) fs::permissions(bundle, mode, ec);
  ops.touch(bundle);
  // Deletes the old version last, once the new one stands at the bundle path.
  remove_tree(ops, old_dir);
  return {};
}

// Inside single quotes a shell treats only the quote itself as special, so each one closes the
// word, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text gives '',
// still one word.
std::string shell_word(std::string_view text) {
  std::string word = "'";
  for (const char c : text) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

namespace {

// The word "sh" after the script becomes $0, so the bundle is $1 and the new tree $2, as
// kSwapScript expects.
std::string swap_shell_command(const fs::path& bundle, const fs::path& new_bundle) {
  return "/bin/sh -c " + shell_word(kSwapScript) + " sh " + shell_word(bundle.string()) + " " +
         shell_word(new_bundle.string());
}

// An AppleScript string literal.
std::string applescript_string(std::string_view text) {
  // Backslashes have to be doubled because shell_word writes them itself: its '\'' must still read
  // '\'' once AppleScript has taken the literal apart.
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// The paths are quoted for the shell first and the whole command for AppleScript after that, the
// reverse of the order in which the two are undone.
std::string move_applescript(const fs::path& bundle, const fs::path& new_bundle) {
  return "do shell script " + applescript_string(swap_shell_command(bundle, new_bundle)) +
         " with administrator privileges";
}

// osascript takes a single text, hence the quoting. pkexec passes its arguments on as they are, so
// the paths go unquoted, with "sh" again filling $0.
std::vector<std::string> privileged_command(const std::string& os, const fs::path& bundle,
                                            const fs::path& new_bundle) {
  if (os == "darwin") return {"/usr/bin/osascript", "-e", move_applescript(bundle, new_bundle)};
  return {"pkexec",        "/bin/sh",          "-c", std::string(kSwapScript), "sh",
          bundle.string(), new_bundle.string()};
}

Result<int> run_and_wait(const std::vector<std::string>& args) {
  // front() on an empty list would be undefined.
  if (args.empty()) return fail("no command to run");
  process::Command command;
  command.program = args.front();
  command.args.assign(args.begin() + 1, args.end());
  // In this process's group, as a command typed at its terminal would be.
  command.own_process_group = false;
  return process::run_and_wait(command);
}

PrivilegedMove system_privileged_move(const std::string& os) {
  // An empty function tells install that there is no mover, and it then reports the folder as not
  // writable. On darwin, osascript is called by its fixed path without a search.
  if (os != "darwin" && !find_in_path("pkexec")) return {};
  // os is captured by value because the returned function outlives this call.
  return [os](const fs::path& bundle, const fs::path& new_bundle) -> Result<void> {
    auto status = run_and_wait(privileged_command(os, bundle, new_bundle));
    if (!status) return status.error();
    // The script exits with 1 when either move fails. install replaces this text with its own
    // message.
    if (*status != 0)
      return fail("the privileged move ended with status " + std::to_string(*status));
    return {};
  };
}

}  // namespace runtime::updater
