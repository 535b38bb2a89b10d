#pragma once
// The launch command of the backend executable shipped in the resources.

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/app.hpp"
#include "runtime/process.hpp"
#include "runtime/result.hpp"

namespace app_lib::backend::command {

// The command for the application's bundled backend, with the application's
// own PATH; a failure is one line of text.
runtime::Result<runtime::process::Command> backend_command(const runtime::AppHandle& app);

// The same from its inputs: the resource directory as the path service reports
// it, and the application's PATH (nullopt when it has none at all).
runtime::Result<runtime::process::Command> build_command(
    const runtime::Result<std::filesystem::path>& resource_dir,
    const std::optional<std::string>& path_env);

}  // namespace app_lib::backend::command
