#include "logging.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "names.hpp"
#include "runtime/log.hpp"
#include "runtime/platform_info.hpp"

namespace app_lib::logging {
namespace {

constexpr const char* kFileName = "velmor-desktop.log";
constexpr std::uintmax_t kMaxFileSize = 40000;
constexpr std::string_view kTarget = "app_lib";

}  // namespace

runtime::Result<void> install(const runtime::AppHandle& app) {
  const runtime::Result<std::filesystem::path> folder = app.paths().log_dir();
  if (!folder) {
    return folder.error();
  }
  runtime::Result<void> installed = runtime::log::install({
      .threshold = runtime::log::Level::Info,
      .to_stdout = true,
      .file = *folder / kFileName,
      .max_file_size = kMaxFileSize,
  });
  // The first line of every start: what runs, on what.
  if (installed) {
    runtime::log::info(kTarget, fmt::format("[app] {} {} starting on {}", product_name, version(),
                                            runtime::library_versions()));
  }
  return installed;
}

}  // namespace app_lib::logging
