/*
 * Turns the proxy environment variables into settings for the webview. Each variable is looked up
 * through the caller's callback, and the result ends in one of three modes: System when no proxy
 * is named, None when the exclusion list holds a lone "*", Custom otherwise.
 */
#include "webview_proxy.hpp"

#include <array>

namespace runtime::detail {

namespace {

// The lower-case name first, as other programs read them.
std::string first_set(const std::function<std::optional<std::string>(std::string_view)>& variable,
                      std::string_view lower, std::string_view upper) {
  for (const std::string_view name : {lower, upper}) {
    // An empty value counts as unset: with http_proxy="" the upper-case HTTP_PROXY is still tried.
    if (auto value = variable(name); value && !value->empty()) return *value;
  }
  return {};
}

bool is_separator(char c) {
  return c == ',' || c == ' ' || c == '\t';
}

}  // namespace

WebviewProxy webview_proxy(
    const std::function<std::optional<std::string>(std::string_view)>& variable) {
  WebviewProxy proxy;
  const std::string all = first_set(variable, "all_proxy", "ALL_PROXY");
  const std::string http = first_set(variable, "http_proxy", "HTTP_PROXY");
  const std::string https = first_set(variable, "https_proxy", "HTTPS_PROXY");
  // An exclusion list without a proxy changes nothing, so it is not even read.
  if (all.empty() && http.empty() && https.empty()) return proxy;

  const std::string hosts = first_set(variable, "no_proxy", "NO_PROXY");
  for (std::size_t at = 0; at < hosts.size();) {
    while (at < hosts.size() && is_separator(hosts[at])) ++at;
    std::size_t end = at;
    while (end < hosts.size() && !is_separator(hosts[end])) ++end;
    if (end > at) {
      std::string host = hosts.substr(at, end - at);
      if (host == "*") {
        proxy.mode = WebviewProxy::Mode::None;
        return proxy;
      }
      proxy.ignore_hosts.push_back(std::move(host));
    }
    at = end;
  }
  // Added after the user's own entries, so loopback stays direct even when no_proxy is unset.
  for (const std::string_view host : loopback_hosts) proxy.ignore_hosts.emplace_back(host);
  proxy.mode = WebviewProxy::Mode::Custom;
  proxy.default_uri = all;
  if (!http.empty()) proxy.schemes.emplace_back("http", http);
  if (!https.empty()) proxy.schemes.emplace_back("https", https);
  return proxy;
}

}  // namespace runtime::detail
