#pragma once
// The webview's proxy, from the proxy variables of the environment: the same
// proxies, but the loopback interface is always reached directly, whatever the
// variables say, so that the local backend's pages never go through a proxy.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runtime::detail {

struct WebviewProxy {
  enum class Mode : std::uint8_t { System, None, Custom };
  Mode mode = Mode::System;  // System: no proxy variable is set; the desktop's settings apply
  std::string default_uri;   // for schemes without a proxy of their own; empty: direct
  std::vector<std::pair<std::string, std::string>> schemes;  // scheme, proxy
  std::vector<std::string> ignore_hosts;                     // reached directly
};

// Hosts that never go through a proxy.
inline constexpr std::string_view loopback_hosts[] = {"localhost", "127.0.0.0/8", "::1"};

// `variable` reads one environment variable.
WebviewProxy webview_proxy(
    const std::function<std::optional<std::string>(std::string_view)>& variable);

}  // namespace runtime::detail
