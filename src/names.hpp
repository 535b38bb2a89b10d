#pragma once
// What the program is called: its name, its window, its version, and the names
// the runtime gives its pages. Each is defined here and nowhere else.

#include <string_view>

#include "runtime/context.hpp"

namespace app_lib {

inline constexpr std::string_view product_name = "Velmor Desktop";
inline constexpr std::string_view main_window_label = "main";

// The version the build gives the program (its CMake project's).
std::string_view version();

// The schemes, the shell object and the wire names the runtime uses.
runtime::Names runtime_names();

}  // namespace app_lib
