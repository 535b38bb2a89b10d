#pragma once
// The compiled-in configuration of the program.

#include <string>

#include "runtime/context.hpp"
#include "runtime/result.hpp"

namespace app_lib::config {

inline constexpr const char* product_name = "Velmor Desktop";
inline constexpr const char* version = "1.5.18";
inline constexpr const char* main_window = "main";

// The Content-Security-Policy for embedded pages, with the two web-font origins.
std::string content_security_policy(const std::string& font_style_origin,
                                    const std::string& font_file_origin);

// The whole context; each executable compiles its own deployment settings in.
runtime::Result<runtime::Context> build_context();

}  // namespace app_lib::config
