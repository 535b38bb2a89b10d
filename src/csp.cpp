#include <fmt/format.h>

#include "config.hpp"
#include "runtime/endpoints.hpp"

namespace app_lib::config {

std::string content_security_policy(const runtime::Names& names,
                                    const std::string& font_style_origin,
                                    const std::string& font_file_origin) {
  const auto local_file = runtime::local_file_sources(names);
  const auto bridge = runtime::bridge_sources(names);
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' {}; "
      "font-src 'self' {}; img-src 'self' {} {} blob: data: https:; "
      "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:* {} {}; "
      // Only the application's pages may frame it (the engine does not hold custom-scheme
      // pages to this: the runtime's frame script does).
      "frame-ancestors 'self' http://127.0.0.1:*",
      font_style_origin, font_file_origin, local_file[0], local_file[1], bridge[0], bridge[1]);
}

}  // namespace app_lib::config
