#pragma once
// The compiled-in configuration of the program.

#include <string>

#include "runtime/context.hpp"
#include "runtime/result.hpp"

namespace app_lib::config {

// The Content-Security-Policy for embedded pages, with the two web-font origins.
std::string content_security_policy(const runtime::Names& names,
                                    const std::string& font_style_origin,
                                    const std::string& font_file_origin);

// The whole context; each executable compiles its own deployment settings in.
runtime::Result<runtime::Context> build_context();

}  // namespace app_lib::config
