#include "logging.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "development.hpp"
#include "names.hpp"
#include "runtime/log.hpp"
#include "runtime/platform_info.hpp"

namespace app_lib::logging {
namespace {

constexpr const char* kFileName = "velmor-desktop.log";
constexpr std::uintmax_t kMaxFileSize = 40000;
constexpr std::string_view kTarget = "app_lib";
// Where the runtime writes the pages' console messages.
constexpr std::string_view kConsoleTarget = "webview::console";

// The folder named by the application identifier, and what it holds, are the
// program's own; the folders above it are the user's.
std::filesystem::path own_folder(const std::filesystem::path& folder,
                                 const std::string& identifier) {
  for (std::filesystem::path p = folder; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    if (p.filename() == identifier) return p;
  }
  return folder;
}

}  // namespace

runtime::Result<void> install(const runtime::AppHandle& app) {
  const runtime::Result<std::filesystem::path> folder = app.paths().log_dir();
  if (!folder) {
    return folder.error();
  }
  // A development bundle's pages write their console here, at Debug level.
  const runtime::Result<std::filesystem::path> resources = app.paths().resource_dir();
  std::vector<std::string> debug_targets;
  if (resources && development::is_development_bundle(*resources)) {
    debug_targets.emplace_back(kConsoleTarget);
  }
  runtime::Result<void> installed = runtime::log::install({
      .threshold = runtime::log::Level::Info,
      .to_stdout = true,
      .file = *folder / kFileName,
      .max_file_size = kMaxFileSize,
      .debug_targets = std::move(debug_targets),
      .own_folder = own_folder(*folder, app.config().identifier),
  });
  // The first line of every start: what runs, on what.
  if (installed) {
    runtime::log::info(kTarget, fmt::format("[app] {} {} starting on {}", product_name, version(),
                                            runtime::library_versions()));
  }
  return installed;
}

}  // namespace app_lib::logging
