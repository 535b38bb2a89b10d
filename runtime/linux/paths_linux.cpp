// Where the application's files live on Linux.
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "runtime/paths.hpp"

namespace runtime {

namespace fs = std::filesystem;

namespace {

// The kernel keeps this link pointing at the running program's file. The error_code overload turns
// a failed read into a Result instead of an exception.
Result<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("failed to read the executable path: " + ec.message());
  return exe;
}

// Contents/MacOS/<exe> -> Contents/Resources
Result<fs::path> resources_beside(const fs::path& exe) {
  // For example, /opt/App/Contents/MacOS/app gives /opt/App/Contents/Resources. Whether that
  // folder exists is not checked.
  fs::path macos = exe.parent_path();
  if (macos.filename() != "MacOS") {
    return fail("the executable is not inside an application bundle: " + exe.string());
  }
  return macos.parent_path() / "Resources";
}

fs::path user_dir(const char* env_name, const char* fallback_under_home) {
  const char* value = g_getenv(env_name);
  // Only an absolute path counts: unset, empty or relative values such as "state" fall back to the
  // folder under home.
  if (value != nullptr && value[0] == '/') return value;
  return fs::path(g_get_home_dir()) / fallback_under_home;
}

}  // namespace

Paths platform_paths(const std::string& identifier) {
  Paths paths;
  // Resolved now: an update replaces the file, and a restart wants the new one at this path.
  auto exe = executable_path();
  // The stored Result is returned on each call, so a failure at startup is also kept.
  paths.executable = [exe] { return exe; };
  paths.resource_dir = []() -> Result<fs::path> {
    auto exe = executable_path();
    if (!exe) return exe.error();
    return resources_beside(*exe);
  };
  // The identifier is captured by value, as the caller's string may be gone when this runs.
  // Nothing here creates the folder.
  paths.log_dir = [identifier]() -> Result<fs::path> {
    return user_dir("XDG_STATE_HOME", ".local/state") / identifier / "logs";
  };
  paths.data_dir = [identifier]() -> Result<fs::path> {
    return fs::path(g_get_user_data_dir()) / identifier;
  };
  return paths;
}

}  // namespace runtime
