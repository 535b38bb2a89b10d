#pragma once
// The program's commands, by exact name.

#include <string>
#include <vector>

#include "runtime/app.hpp"
#include "tray_and_close.hpp"

namespace app_lib {

// The names dispatch knows, sorted.
std::vector<std::string> command_names();

// Runs the command the call names; false for a name that is not one of ours.
bool dispatch(const runtime::AppHandle& app, TrayAndClose& state, runtime::Invoke& invoke);

}  // namespace app_lib
