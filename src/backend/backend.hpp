#pragma once
// The backend supervisor: numbered launches of the bundled backend, stop and
// relaunch, and the commands through which pages read its port and last error.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "backend/state.hpp"
#include "runtime/app.hpp"
#include "runtime/result.hpp"

namespace app_lib::backend {

// Installs the logger, then launches the first generation. Only a failed
// logger fails it; a failed launch is left in the last error.
runtime::Result<void> setup(const runtime::AppHandle& app);

// Launches a new generation; returns once it is spawned and watched.
void start(const runtime::AppHandle& app);

// Stops, then starts; fails with the last error the relaunch left.
runtime::Result<void> restart_backend(const runtime::AppHandle& app);

// Stops, then calls done with success after 500 ms on the async runtime's timer.
void stop_and_wait(const runtime::AppHandle& app, std::function<void(runtime::Result<void>)> done);
// The same, blocking the calling thread until done; never call it on a worker
// of the async runtime. Once the runtime is shut down the backend is still
// stopped, without the pause, and the error says so.
runtime::Result<void> stop_and_wait_blocking(const runtime::AppHandle& app);

// Commands for pages.
std::optional<std::uint16_t> backend_port(const runtime::AppHandle& app);
std::optional<std::string> backend_startup_error(const runtime::AppHandle& app);

}  // namespace app_lib::backend
