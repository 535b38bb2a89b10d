#pragma once
// The shell object's script, injected into every frame of a window before the
// frame's own scripts.

#include <string>

#include "runtime/context.hpp"

namespace runtime::detail {

// The script for one window, with the program's names filled in.
std::string bridge_script(const Names& names, const std::string& window_label);

}  // namespace runtime::detail
