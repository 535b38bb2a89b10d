/*
 * Sets up logging to standard output and a size-limited file in the application's log folder.
 */
#include "logging.hpp"

#include <cstdint>
#include <filesystem>

#include "runtime/log.hpp"

namespace app_lib::logging {
namespace {

constexpr const char* kFileName = "velmor-desktop.log";
constexpr std::uintmax_t kMaxFileSize = 40000;

}  // namespace

runtime::Result<void> install(const runtime::AppHandle& app) {
  const runtime::Result<std::filesystem::path> folder = app.paths().log_dir();
  if (!folder) {
    // Without a log folder nothing is installed, not even the standard output log.
    return folder.error();
  }
  return runtime::log::install({
      .threshold = runtime::log::Level::Info,
      .to_stdout = true,
      .file = *folder / kFileName,
      .max_file_size = kMaxFileSize,
  });
}

}  // namespace app_lib::logging
