#pragma once

namespace app_lib {

// Builds and runs the application; returns the process exit status.
int run();

}  // namespace app_lib
