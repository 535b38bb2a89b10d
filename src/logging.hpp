#pragma once
// The program's logging settings.

#include "runtime/app.hpp"
#include "runtime/result.hpp"

namespace app_lib::logging {

// Installs the process-wide logger: INFO and above, to standard output and to
// velmor-desktop.log in the user's log folder, kept under 40000 bytes.
runtime::Result<void> install(const runtime::AppHandle& app);

}  // namespace app_lib::logging
