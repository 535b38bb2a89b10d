#pragma once
// What each platform backend adds to the logger.

namespace runtime::platform {

// Sends the platform libraries' own messages through the logger (which drops
// them until it is installed). Safe to call more than once.
void route_platform_logs();

}  // namespace runtime::platform
