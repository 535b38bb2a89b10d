#pragma once
// The orderly exit: the window is shown, the pages are told, then the backend
// is stopped and the program exits with code 0.

#include <string_view>

#include "runtime/app.hpp"

namespace app_lib::orderly_exit {

inline constexpr std::string_view kShutdownStartedEvent = "velmor-shutdown-started";

// Any thread. Returns at once: the stop and the exit run on the async runtime.
void exit_app(const runtime::AppHandle& app);
// The same without showing the window: the system ends the program (a logout).
void end_app(const runtime::AppHandle& app);

}  // namespace app_lib::orderly_exit
