#pragma once
// What each platform backend adds to the logger.

namespace runtime::platform {

// Sends the platform libraries' own messages through the logger. Called once,
// by the first install.
void route_platform_logs();

}  // namespace runtime::platform
