#pragma once
// Follows one launched backend through its event stream: logs its output,
// learns the port from the ready line, keeps the tail of its standard error
// and reports to BackendState under the generation test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The pure parts, in files of their own: the ready line, standard error's runs
// and the exit's text.
#include "backend/ready_line.hpp"
#include "backend/stderr_run.hpp"
#include "runtime/app.hpp"
#include "runtime/process.hpp"

namespace app_lib::backend::events {

// Starts the watcher of one generation on the async runtime and returns at once.
void watch(const runtime::AppHandle& app, std::uint64_t generation,
           runtime::process::EventStream events);

}  // namespace app_lib::backend::events
