#include "logging.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/log.hpp"

namespace app_lib::logging {
namespace {

constexpr const char* kFileName = "velmor-desktop.log";
constexpr std::uintmax_t kMaxFileSize = 40000;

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
  return runtime::log::install({
      .threshold = runtime::log::Level::Info,
      .to_stdout = true,
      .file = *folder / kFileName,
      .max_file_size = kMaxFileSize,
      .own_folder = own_folder(*folder, app.config().identifier),
  });
}

}  // namespace app_lib::logging
