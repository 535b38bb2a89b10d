#pragma once
// Where the application's files live.

#include <filesystem>
#include <functional>
#include <string>

#include "runtime/result.hpp"

namespace runtime {

struct Paths {
  // The running program's executable, as it was when the program started.
  std::function<Result<std::filesystem::path>()> executable;
  // Contents/Resources beside the executable's Contents/MacOS.
  std::function<Result<std::filesystem::path>()> resource_dir;
  // The per-user log folder for the application identifier.
  std::function<Result<std::filesystem::path>()> log_dir;
  // The per-user data folder for the application identifier (webview data store).
  std::function<Result<std::filesystem::path>()> data_dir;
};

// The platform's paths for an application identifier.
Paths platform_paths(const std::string& identifier);

}  // namespace runtime
