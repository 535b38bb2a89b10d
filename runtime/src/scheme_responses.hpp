#pragma once
// What the runtime's custom schemes answer, as plain records: the platform only
// hands them to its engine.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/context.hpp"
#include "runtime/result.hpp"

namespace runtime::detail {

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  // Either form, so that neither an asset nor an answer is copied on its way.
  std::variant<std::string, std::vector<std::uint8_t>> body;
};

// The embedded asset at this host and path of the asset scheme, with the page's
// Content-Security-Policy on HTML. An unknown host or a missing asset is an error.
Result<SchemeResponse> asset_response(const Context& context, std::string_view host,
                                      std::string_view path);

// A bridge answer: JSON, never cached, and readable only by the caller's own
// origin (none when the engine reported none).
SchemeResponse bridge_response(const std::string& origin, int status, std::string body);

}  // namespace runtime::detail
