/*
 * Builds the description of the process that runs the bundled backend: program, working directory,
 * process group and environment. The outer call reads the application's paths and PATH; the rest
 * works from those two values and a look at the disk. The checks run in order, and the first to
 * fail ends the build with its message. Nothing is started here.
 */
#include "backend/command.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace app_lib::backend::command {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "app_lib::backend::command";
constexpr char kSeparator = ':';

// Splits at every separator, keeping empty pieces: "" is one empty entry.
std::vector<std::string> split_path(std::string_view value) {
  std::vector<std::string> pieces;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = value.find(kSeparator, begin);
    if (end == std::string_view::npos) {
      pieces.emplace_back(value.substr(begin));
      return pieces;
    }
    pieces.emplace_back(value.substr(begin, end - begin));
    begin = end + 1;
  }
}

// Refuses an entry that holds the separator, since it would read back as two. Pieces from
// split_path cannot hold one, so in build_command only the executable's own directory can fail
// here.
runtime::Result<std::string> join_path(const std::vector<std::string>& entries) {
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find(kSeparator) != std::string::npos) {
      return runtime::fail(fmt::format(R"(entry "{}" contains "{}")", entries[i], kSeparator));
    }
    if (i > 0) joined += kSeparator;
    joined += entries[i];
  }
  return joined;
}

// A regular file, or a symbolic link that leads to one.
bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  // With an error code passed in, a missing or unreadable path gives false instead of throwing,
  // and build_command reports it as not found.
  return fs::is_regular_file(path, ec);
}

}  // namespace

runtime::Result<runtime::process::Command> build_command(
    const runtime::Result<std::filesystem::path>& resource_dir,
    const std::optional<std::string>& path_env) {
  if (!resource_dir) {
    return runtime::fail(
        fmt::format("failed to resolve resource directory: {}", resource_dir.error().message));
  }
  const fs::path program = *resource_dir / "binaries" / "velmor-backend" / "velmor-backend";
  if (!names_regular_file(program)) {
    return runtime::fail(fmt::format("backend executable not found at {}", program.string()));
  }
  if (!program.has_parent_path()) {
    return runtime::fail(fmt::format("backend executable has no parent: {}", program.string()));
  }
  const fs::path cwd = program.parent_path();
  runtime::log::info(kTarget, fmt::format("[backend] packaged command: {} cwd={}", program.string(),
                                          cwd.string()));

  runtime::process::Command command;
  command.program = program;
  command.cwd = cwd;
  // A kill must reach whatever the backend starts, not only the backend.
  command.own_process_group = true;

  std::vector<std::string> entries{cwd.string()};
  // An unset PATH adds nothing, while an empty one adds one empty entry: with the directory /r the
  // result is "/r" or "/r:". The directory stays first, so a search meets it before the inherited
  // entries.
  if (path_env) {
    for (std::string& piece : split_path(*path_env)) entries.push_back(std::move(piece));
  }
  runtime::Result<std::string> joined = join_path(entries);
  if (!joined) {
    return runtime::fail(
        fmt::format("failed to join backend PATH entries: {}", joined.error().message));
  }
  // Paths and environment values can be any bytes on POSIX systems, so the joined text is checked
  // as a whole.
  if (!runtime::utf8::is_valid(*joined))
    return runtime::fail("backend PATH contains non-Unicode data");

  command.env = {
      {"PATH", std::move(*joined)}, {"PYTHONUTF8", "1"},         {"PYTHONIOENCODING", "utf-8"},
      {"PYTHONUNBUFFERED", "1"},    {"PYTHONFAULTHANDLER", "1"}, {"MIREVALDEN_DESKTOP_APP", "1"},
      {"VELMOR_ENV", "prod"},
  };
  return command;
}

runtime::Result<runtime::process::Command> backend_command(const runtime::AppHandle& app) {
  std::optional<std::string> path_env;
  // Copied at once, because a later change to the environment may invalidate the pointer.
  if (const char* value = std::getenv("PATH")) path_env = value;
  return build_command(app.paths().resource_dir(), path_env);
}

}  // namespace app_lib::backend::command
