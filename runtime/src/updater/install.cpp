/*
 * Replaces an installed bundle with one unpacked from an archive. The install function unpacks
 * into a temporary directory, moves the old bundle into a second one, then renames the new bundle
 * into the freed path. A failed rename at the last step makes it try to move the old bundle back.
 * When permissions stand in the way, the swap goes to the PrivilegedMove callback, which runs a
 * shell script as one elevated command and so needs its paths quoted for the shell and, on darwin,
 * for AppleScript too.
 */
#include "install.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "archive.hpp"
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

// Picks the rename errors after which install asks for elevated rights; other errors end the
// installation with their own text.
bool is_permission(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::read_only_file_system;
}

std::string os_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// A temporary directory beside the bundle, so that the moves stay renames on
// one file system; in the system's temporary folder when the bundle's folder
// cannot take one.
Result<fs::path> temp_dir(const FsOps& ops, const fs::path& beside, const std::string& prefix,
                          bool& beside_refused) {
  auto made = ops.make_temp_dir(beside, prefix);
  if (made) return made;
  // Set on a failed first attempt whatever its cause, and left set even if the system's temporary
  // folder then works.
  beside_refused = true;
  std::error_code ec;
  const fs::path system = fs::temp_directory_path(ec);
  // With no system folder to fall back on, the first error is reported, since it concerns the
  // bundle's own folder.
  if (ec) return made.error();
  return ops.make_temp_dir(system, prefix);
}

}  // namespace

FsOps real_fs() {
  FsOps ops;
  ops.rename = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  ops.remove_all = [](const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return ec;
  };
  ops.make_temp_dir = [](const fs::path& parent, const std::string& prefix) -> Result<fs::path> {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, which
    // afterwards holds the real path.
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return fail("failed to create a temporary directory: " +
                  os_text(std::error_code(errno, std::generic_category())));
    }
    return fs::path(pattern);
  };
  ops.exists = [](const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing. An error counts
    // as not existing.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
  };
  ops.touch = [](const fs::path& path) {
    std::error_code ec;
    // The error is dropped: a timestamp that cannot be set does not fail an installation.
    fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
  };
  return ops;
}

Result<void> install(std::span<const std::uint8_t> archive, const fs::path& bundle,
                     const FsOps& ops, const PrivilegedMove& privileged) {
  // Tested before the first write, so a refused installation leaves the disk as it was.
  if (ops.exists(bundle / "Contents" / "Resources" / std::string(kPackageManagerMarker))) {
    return fail(
        "this installation is managed by the system's package manager: update it there; the "
        "updater does not replace it");
  }
  const fs::path parent = bundle.parent_path();
  const std::string name = bundle.filename().string();
  bool parent_refused = false;

  // For a bundle /apps/Foo.app the directory is named like /apps/.Foo.app.new-Ab12Cd. The old
  // bundle is still untouched if unpacking into it fails.
  auto fresh = temp_dir(ops, parent, "." + name + ".new-", parent_refused);
  if (!fresh) return fresh.error();
  const fs::path new_bundle = *fresh;
  if (auto unpacked = extract_archive(archive, new_bundle); !unpacked) {
    ops.remove_all(new_bundle);
    return unpacked;
  }
  // The private directory becomes the bundle: give it the old bundle's mode, not 0700.
  std::error_code ec;
  const fs::perms mode = fs::status(bundle, ec).permissions();
  if (!ec) fs::permissions(new_bundle, mode, ec);

  // Runs only while the old bundle is still at its own path, which the swap script expects. The
  // callback's error text is replaced by a fixed message. Deleting new_bundle after a success is
  // harmless, because removing a path that has gone is not an error.
  auto elevate = [&]() -> Result<void> {
    log::debug(kTarget, "app installation needs admin privileges");
    if (auto moved = privileged(bundle, new_bundle); !moved) {
      ops.remove_all(new_bundle);
      return fail("Failed to move the new app into place");
    }
    ops.remove_all(new_bundle);
    ops.touch(bundle);
    return {};
  };

  auto aside = temp_dir(ops, parent, "." + name + ".old-", parent_refused);
  if (!aside) {
    if (parent_refused) return elevate();
    ops.remove_all(new_bundle);
    return aside.error();
  }
  const fs::path old_dir = *aside;
  // The bundle keeps its name inside old_dir, so the rename goes to a path that does not exist
  // yet.
  const fs::path old_bundle = old_dir / name;
  // A std::error_code is true when it holds an error, so this branch handles the failed move.
  if (auto moved = ops.rename(bundle, old_bundle); moved) {
    ops.remove_all(old_dir);
    if (is_permission(moved)) return elevate();
    ops.remove_all(new_bundle);
    return fail(os_text(moved));
  }
  // Whatever has appeared at the path since the move is deleted, as a rename cannot replace a
  // non-empty directory.
  if (ops.exists(bundle)) ops.remove_all(bundle);
  if (auto placed = ops.rename(new_bundle, bundle); placed) {
    // Never leave the bundle path empty: the old bundle goes back.
    if (auto back = ops.rename(old_bundle, bundle); back) {
      // old_dir stays here on purpose: it holds the only copy of the previous version, and the
      // message says where.
      ops.remove_all(new_bundle);
      return fail(
          fmt::format("{}; the previous version could not be put back ({}) and is kept at {}",
                      os_text(placed), os_text(back), old_bundle.string()));
    }
    ops.remove_all(new_bundle);
    ops.remove_all(old_dir);
    return fail(os_text(placed));
  }
  ops.touch(bundle);
  ops.remove_all(old_dir);
  return {};
}

// Inside single quotes the shell treats nothing but the quote itself as special. A quote therefore
// closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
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

// The word sh after the script fills $0, so that the bundle arrives as $1 and the new bundle as
// $2.
std::string swap_shell_command(const fs::path& bundle, const fs::path& new_bundle) {
  return "/bin/sh -c " + shell_word(kSwapScript) + " sh " + shell_word(bundle.string()) + " " +
         shell_word(new_bundle.string());
}

// An AppleScript string literal.
std::string applescript_string(std::string_view text) {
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

// The shell quoting goes inside and the AppleScript escaping outside, because AppleScript decodes
// its literal before the shell sees the command. Swapping the two would break paths with quotes or
// backslashes.
std::string move_applescript(const fs::path& bundle, const fs::path& new_bundle) {
  return "do shell script " + applescript_string(swap_shell_command(bundle, new_bundle)) +
         " with administrator privileges";
}

std::vector<std::string> privileged_command(const std::string& os, const fs::path& bundle,
                                            const fs::path& new_bundle) {
  // osascript takes a single script text, hence the nested quoting. The pkexec form passes the
  // paths as separate arguments, which need none, and serves every system name other than
  // "darwin".
  if (os == "darwin") return {"/usr/bin/osascript", "-e", move_applescript(bundle, new_bundle)};
  return {"pkexec",        "/bin/sh",          "-c", std::string(kSwapScript), "sh",
          bundle.string(), new_bundle.string()};
}

PrivilegedMove system_privileged_move(const std::string& os) {
  return [os](const fs::path& bundle, const fs::path& new_bundle) -> Result<void> {
    auto status = run_and_wait(privileged_command(os, bundle, new_bundle));
    if (!status) return status.error();
    // The script also exits with 1 after putting the old bundle back, so a non-zero status means
    // the new one is not in place.
    if (*status != 0)
      return fail("the privileged move ended with status " + std::to_string(*status));
    return {};
  };
}

}  // namespace runtime::updater
