#pragma once
// The program's own look at a backend that announced its port: one GET of
// /api/version as the bootstrap page sends it, whose faults go to the log. The
// page's own probe and what it shows are not touched.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/app.hpp"

namespace app_lib::backend::probe {

// What one probe saw.
struct Answer {
  std::optional<std::string> failure;  // no answer: the HTTP client's text
  int status = 0;
  std::vector<std::string> allow_origin;  // every Access-Control-Allow-Origin value
};

// One line per fault that keeps the page at `origin` from reading a 2xx answer;
// empty when the page would get through.
std::vector<std::string> problems(const Answer& answer, std::uint16_t port,
                                  std::string_view origin);

// Probes the port once on a thread of the async runtime and logs each fault at
// Warn level with the generation's tag. Returns at once.
void check_version(const runtime::AppHandle& app, std::uint64_t generation, std::uint16_t port);

}  // namespace app_lib::backend::probe
