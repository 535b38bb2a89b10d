/*
 * Builds the JSON rules that keep a window's top frame on its permitted origins. top_frame_rules
 * turns the policy's local origin and remote pattern into regular expressions through
 * origin_start, blocks every top-frame document, then lifts the block for URLs those expressions
 * match. The order matters, since ignore-previous-rules cancels only the rules placed before it.
 */
#include "top_frame_rules.hpp"

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace runtime::detail {

namespace {

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string origin_start(std::string_view pattern) {
  const auto sep = pattern.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view host = pattern.substr(sep + 3);
  std::string_view port;
  // The port's colon is sought from the closing bracket on, so the colons inside `[::1]:80` stay
  // in the host.
  const auto close = host.starts_with('[') ? host.find(']') : 0;
  if (close == std::string_view::npos) return {};
  if (const auto colon = host.find(':', close); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  std::string out = "^" + escaped(pattern.substr(0, sep)) + "://" + escaped(host);
  if (port == "*") {
    out += "(:[0-9]+)?";
  } else if (!port.empty()) {
    out += ":" + escaped(port);
  }
  return out;
}

namespace {

nlohmann::json rule(const std::string& filter, const char* action) {
  return {
      {"trigger",
       {{"url-filter", filter}, {"resource-type", {"document"}}, {"load-context", {"top-frame"}}}},
      {"action", {{"type", action}}}};
}

}  // namespace

std::string top_frame_rules(const AccessPolicy& policy) {
  std::vector<std::string> starts;
  if (!policy.local_origin.empty()) starts.push_back(origin_start(policy.local_origin));
  if (!policy.remote_pattern.empty()) starts.push_back(origin_start(policy.remote_pattern));
  nlohmann::json rules = nlohmann::json::array({rule(".*", "block")});
  for (const auto& start : starts) {
    // An empty start would leave the bare filter `[/?#]`, which matches practically any URL and
    // would lift the block.
    if (start.empty()) continue;
    // The origin ends where the path, query or fragment begins, or with the URL.
    rules.push_back(rule(start + "[/?#]", "ignore-previous-rules"));
    rules.push_back(rule(start + "$", "ignore-previous-rules"));
  }
  return rules.dump();
}

}  // namespace runtime::detail
